/*
 * Records when frames passed a point, and joins two such records into delays. Recorder flattens
 * stamps and times for a report, to_timeline() pairs them again, and delays() matches them by
 * stamp.
 */
#include "harness/timeline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qavra::bench {

double percentile(Values values, double percent) {
  if (values.empty()) throw std::runtime_error("nothing was measured");
  std::ranges::sort(values);
  // For 15 values and 50 percent, ceil(7.5) is 8, so index 7. The percentage must be above 0.
  return values[static_cast<std::size_t>(std::ceil(percent * values.size() / 100)) - 1];
}

void Recorder::note_at(std::int64_t pts_us, double time) {
  const std::lock_guard lock(mutex_);
  // Whole milliseconds, so 33366 becomes 33. Inserting both at once keeps pairs from different
  // threads intact.
  values_.insert(values_.end(), {static_cast<double>(pts_us / 1000), time});
}

Values Recorder::values() const {
  const std::lock_guard lock(mutex_);
  return values_;
}

Timeline to_timeline(const Values& values) {
  Timeline timeline;
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) timeline.emplace(values[i], values[i + 1]);
  return timeline;
}

Values delays(const Timeline& sent, const Timeline& arrived, Span span) {
  Values result;
  for (const auto& [stamp, departure] : sent) {
    if (stamp < span.begin.count() || stamp >= span.end.count()) continue;
    const auto arrival = arrived.find(stamp);
    result.push_back(arrival == arrived.end() ? INFINITY : arrival->second - departure);
  }
  return result;
}

}  // namespace qavra::bench
