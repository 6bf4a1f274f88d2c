#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace qavra {

/// Gathers `Counters` for a periodic statistics line. Not synchronised: its owner's lock guards it.
///
///   window.at(now_ms).bytes += size;
///   if (const auto summary = window.take_if_due(now_ms)) kLog.info(..., summary->elapsed_ms, summary->bytes);
template <typename Counters>
class SummaryWindow {
 public:
  struct Summary : Counters {
    std::uint64_t elapsed_ms;
  };

  constexpr explicit SummaryWindow(std::uint64_t period_ms) : period_ms_(period_ms) {}

  /// The counters of the current window. The first use opens it.
  Counters& at(std::uint64_t now_ms) {
    if (!start_ms_) start_ms_ = now_ms;
    return counters_;
  }

  /// Once the period has passed, gives what was counted and opens the next window.
  std::optional<Summary> take_if_due(std::uint64_t now_ms) {
    if (!start_ms_ || now_ms < *start_ms_ + period_ms_) return std::nullopt;
    const std::uint64_t elapsed_ms = now_ms - *start_ms_;
    start_ms_ = now_ms;
    return Summary{std::exchange(counters_, {}), elapsed_ms};
  }

  void reset() {
    start_ms_.reset();
    counters_ = {};
  }

 private:
  std::uint64_t period_ms_;
  std::optional<std::uint64_t> start_ms_;
  Counters counters_{};
};

}  // namespace qavra
