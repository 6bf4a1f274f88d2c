// The times that the inputs of a runtime send, and how a receiver reads them back.
#include <gmock/gmock.h>

#include "facade/media/send_clock.h"
#include "facade/media/wire_time.h"

namespace qavra::facade {
namespace {

using namespace testing;

TEST(WireTime, CountsWholeMillisecondsFromTheOriginAndBeyondItsWidth) {
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 0},
      {999, 0},
      {-1, 0},  // Before the origin, as a sender of the plain protocol has it.
      {-5000, 0},
      {5'000'000'123, 5'000'000},
      {(std::int64_t{1} << 32) * 1000 + 7000, 7},
  };
  for (const auto& [pts_us, timestamp_ms] : cases) EXPECT_EQ(wire_timestamp_ms(pts_us), timestamp_ms) << pts_us;
}

TEST(WireTime, ReadsEachStreamOnWithoutAJumpWhereItsTimesWrap) {
  WireTimeReader reader;
  // As earlier builds sent them, with the times before the origin as their two's complement.
  const auto read = [&](std::uint8_t stream, std::int64_t pts_us) {
    return reader.presentation_time_us(1, stream, static_cast<std::uint32_t>(pts_us / 1000));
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

/// Times from the runtime's start: the application's, by the clock that they are on.
TEST(SendClock, KeepsTheDistancesOfOneClockAndPlacesAnotherByItsFirstSubmission) {
  constexpr std::int64_t kStart = 7'000'000;
  constexpr std::int64_t kHour = 3'600'000'000;
  SendClock clock;
  clock.restart(kStart);
  SendClock::Placement pictures, sound, other, near, far;
  const auto stamp = [&](SendClock::Placement& input, std::int64_t pts_us, std::int64_t submitted_us) {
    return clock.stamp(clock.from_application(input, pts_us, kStart + submitted_us));
  };
  EXPECT_EQ(clock.stamp(kStart + 300'000), 300'000) << "a capture device's time";

  EXPECT_EQ(stamp(pictures, -500'000, 5'000), 5'000);
  EXPECT_EQ(stamp(sound, -500'000, 261'000), 5'000) << "sound that comes 256 ms after its pictures";
  EXPECT_EQ(stamp(sound, -520'000, 281'000), -15'000) << "and its distance, before the origin too";
  EXPECT_EQ(stamp(pictures, INT64_MIN + 1, 300'000), INT64_MIN + 505'001) << "whatever the time";

  EXPECT_EQ(stamp(other, kHour, 6'000), 6'000) << "an hour apart: another clock";
  EXPECT_EQ(stamp(other, kHour + 20'000, 8'000), 26'000);
  EXPECT_EQ(stamp(near, 1'400'000, 10'000), 1'905'000) << "1.9 s apart: one clock";
  EXPECT_EQ(stamp(far, 1'600'000, 10'000), 10'000) << "2.1 s apart: another";

  // An input started again is placed again, as is every input of a new runtime.
  clock.forget(other);
  EXPECT_EQ(stamp(other, kHour + 20'000, 8'000), 26'000) << "on the clock that it was on";
  clock.forget(other);
  EXPECT_EQ(stamp(other, 123'000'000, 40'000), 40'000) << "or on another";
  clock.restart(kStart + 100'000'000);
  EXPECT_EQ(stamp(pictures, 0, 100'000'000 + 2'000), 2'000);
  EXPECT_EQ(stamp(sound, -500'000, 100'000'000 + 3'000), -498'000) << "the clock of a new runtime";
}

}  // namespace
}  // namespace qavra::facade
