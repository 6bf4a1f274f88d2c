#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qavra::rtc {

/// What the application notes about each of its connections, kept within fixed bounds until it is
/// reported to the log.
class Statistics {
 public:
  void create(const std::string& id, const std::string& title);
  void destroy(const std::string& id);
  void report_and_reset(const std::string& id);

  void add_entry(const std::string& id, const std::string& entry);
  void add_sample(const std::string& id, std::int32_t code, std::int64_t value);
  void reset_samples(const std::string& id, std::int32_t code);

 private:
  struct Distribution {
    std::int64_t count = 0;
    std::int64_t least = INT64_MAX;
    std::int64_t greatest = INT64_MIN;
    double sum = 0;
  };

  struct Notes {
    std::deque<std::string> entries;
    std::size_t dropped = 0;
    std::map<std::int32_t, Distribution> distributions;
  };

  struct Record {
    std::string title;
    /// Callers choose their own ids, so two connections can share one.
    int users = 0;
    Notes notes;
  };

  void report(const std::string& id, bool release);

  std::mutex mutex_;
  std::map<std::string, Record> records_;  // guarded by mutex_
};

}  // namespace qavra::rtc
