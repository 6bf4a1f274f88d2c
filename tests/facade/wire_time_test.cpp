// The times that the inputs of a runtime send, and how a receiver reads them back.
#include <gmock/gmock.h>

#include "facade/media/send_clock.h"
#include "facade/media/wire_time.h"

namespace qavra::facade {
namespace {

using namespace testing;

TEST(WireTime, CountsWholeMillisecondsUpToTheOriginAndBeyondItsWidth) {
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 0},
      {999, 0},
      {-1, 0xFFFF'FFFF},  // The millisecond before the origin, not the origin itself.
      {-1000, 0xFFFF'FFFF},
      {-1001, 0xFFFF'FFFE},
      {-5000, 0xFFFF'FFFB},
      {5'000'000'123, 5'000'000},
      {(std::int64_t{1} << 32) * 1000 + 7000, 7},
  };
  for (const auto& [pts_us, timestamp_ms] : cases) EXPECT_EQ(wire_timestamp_ms(pts_us), timestamp_ms) << pts_us;
}

TEST(WireTime, ReadsEachStreamOnWithoutAJumpWhereItsTimesWrap) {
  WireTimeReader reader;
  const auto read = [&](std::uint8_t stream, std::int64_t pts_us) {
    return reader.presentation_time_us(1, stream, wire_timestamp_ms(pts_us));
  };
  EXPECT_EQ(read(1, 40'000), 40'000);
  EXPECT_EQ(read(1, -20'000), -20'000);  // The other medium of the stream, from before the origin.
  EXPECT_EQ(read(1, 60'000), 60'000);
  EXPECT_EQ(read(2, 3'000'000), 3'000'000);  // Another stream is read on its own.

  // A stream whose first frame to come is from before the origin.
  EXPECT_EQ(read(3, -40'000), -40'000);
  EXPECT_EQ(read(3, 20'000), 20'000);

  // 2^31 ms on, past 2^32 ms, and back from a sender that starts again.
  const std::int64_t wrap_us = (std::int64_t{1} << 32) * 1000;
  for (const std::uint32_t timestamp_ms : {0x4000'0000u, 0x8000'0000u, 0xC000'0000u, 0xFFFF'FFF0u}) {
    reader.presentation_time_us(1, 4, timestamp_ms);
  }
  EXPECT_EQ(reader.presentation_time_us(1, 4, 0x10), wrap_us + 16'000);
  EXPECT_EQ(reader.presentation_time_us(1, 4, 0xC000'0000u), wrap_us - (std::int64_t{1} << 30) * 1000);

  // A new call reads its times afresh.
  EXPECT_EQ(reader.presentation_time_us(2, 4, 100), 100'000);
}

TEST(SendClock, KeepsAnApplicationsDistancesAndStartsAtTheFirstFrame) {
  SendClock clock;
  clock.restart();
  const std::int64_t now_us = 7'000'000;
  // Whatever the application's clock reads, and however late a frame comes in.
  EXPECT_EQ(clock.stamp(clock.from_application(-500'000, now_us)), 0);
  EXPECT_EQ(clock.stamp(clock.from_application(-520'000, now_us + 1'000'000)), -20'000);
  EXPECT_EQ(clock.stamp(clock.from_application(INT64_MIN + 1, now_us)), INT64_MIN + 500'001);
  // A capture device's time, on the monotonic clock, is counted from the same origin.
  EXPECT_EQ(clock.stamp(now_us + 300'000), 300'000);

  clock.restart();
  EXPECT_EQ(clock.stamp(clock.from_application(123'000, now_us)), 0);
}

}  // namespace
}  // namespace qavra::facade
