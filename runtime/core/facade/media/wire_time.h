/// Presentation times as the wire carries them: 32 bits of milliseconds, which wrap.
#pragma once

#include <cstdint>
#include <map>

namespace qavra::facade {

/// The low 32 bits of the whole milliseconds of the time. A time before the sender's origin goes out as 0, as any
/// sender of the plain protocol has it, which reads the field as unsigned.
constexpr std::uint32_t wire_timestamp_ms(std::int64_t pts_us) {
  return pts_us < 0 ? 0 : static_cast<std::uint32_t>(pts_us / 1000);
}

/// Reads the wire's times of a connection. The first of a stream is taken within 2^31 ms of the sender's origin either
/// way, as earlier builds sent times before it as their two's complement; each later one, of either medium, as the
/// time nearest to the stream's last. So the times run on without a jump where they wrap, 2^31 ms on. Two media of
/// one stream are read alike, and keep their distance.
class WireTimeReader {
 public:
  /// `call` tells one call from the next, whose times start afresh.
  std::int64_t presentation_time_us(std::uint64_t call, std::uint8_t stream_id, std::uint32_t timestamp_ms) {
    if (call != call_) {
      call_ = call;
      last_ms_.clear();
    }
    const auto [last, first] = last_ms_.try_emplace(stream_id, static_cast<std::int32_t>(timestamp_ms));
    if (!first) last->second += static_cast<std::int32_t>(timestamp_ms - static_cast<std::uint32_t>(last->second));
    return last->second * 1000;
  }

 private:
  std::uint64_t call_ = 0;
  std::map<std::uint8_t, std::int64_t> last_ms_;
};

}  // namespace qavra::facade
