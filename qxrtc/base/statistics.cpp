/*
 * Gathers titled notes per id in one map guarded by a mutex and writes them to the log on request.
 * A record begins with create; entries and samples for an id without one are dropped. Both ways of
 * reporting go through report, which takes the notes out under the lock and logs them after
 * letting go of it.
 */
#include "base/statistics.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/log.h"

namespace qavra::rtc {
namespace {

constexpr std::size_t kMaxRecords = 1024;
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxEntryLength = 320;
constexpr std::size_t kMaxDistributions = 32;

}  // namespace

void Statistics::create(const std::string& id, const std::string& title) {
  const std::lock_guard lock(mutex_);
  // A full map turns away new ids, but a known id still gains a user and takes the latest title.
  if (records_.size() == kMaxRecords && !records_.contains(id)) return;
  Record& record = records_[id];
  record.title = title.substr(0, kMaxEntryLength);
  ++record.users;
}

void Statistics::destroy(const std::string& id) { report(id, /*release=*/true); }

void Statistics::report_and_reset(const std::string& id) { report(id, /*release=*/false); }

void Statistics::add_entry(const std::string& id, const std::string& entry) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  Notes& notes = found->second.notes;
  // The 65th entry pushes out the first and makes dropped 1, so the newest 64 remain.
  if (notes.entries.size() == kMaxEntries) {
    notes.entries.pop_front();
    ++notes.dropped;
  }
  notes.entries.push_back(entry.substr(0, kMaxEntryLength));
}

void Statistics::add_sample(const std::string& id, std::int32_t code, std::int64_t value) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  auto& distributions = found->second.notes.distributions;
  // A 33rd code is ignored, while the 32 known ones go on counting.
  if (distributions.size() == kMaxDistributions && !distributions.contains(code)) return;
  Distribution& distribution = distributions[code];
  ++distribution.count;
  // The starting values are the opposite extremes, so the first sample sets both.
  distribution.least = std::min(distribution.least, value);
  distribution.greatest = std::max(distribution.greatest, value);
  distribution.sum += static_cast<double>(value);
}

void Statistics::reset_samples(const std::string& id, std::int32_t code) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found != records_.end()) found->second.notes.distributions.erase(code);
}

void Statistics::report(const std::string& id, bool release) {
  std::unique_lock lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  const std::string title = found->second.title;
  const Notes notes = std::exchange(found->second.notes, {});
  // Of two users of an id, the first destroy logs the notes and leaves the record without them;
  // the second erases it.
  if (release && --found->second.users == 0) records_.erase(found);
  lock.unlock();

  log_info("[stats] id=%s %s entries=%zu dropped=%zu", id.c_str(), title.c_str(), notes.entries.size(), notes.dropped);
  for (const std::string& entry : notes.entries) {
    log_info("[stats] id=%s %s", id.c_str(), entry.c_str());
  }
  // Only add_sample makes a distribution, and it counts at once, so the division never meets a
  // count of 0.
  for (const auto& [code, samples] : notes.distributions) {
    log_info("[stats] id=%s distribution=%d count=%" PRId64 " min=%" PRId64 " max=%" PRId64 " mean=%.1f", id.c_str(),
             code, samples.count, samples.least, samples.greatest, samples.sum / static_cast<double>(samples.count));
  }
}

}  // namespace qavra::rtc
