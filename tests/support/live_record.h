/// Lets a test hand the library a record that it built itself, such as a device with a backend of the test's own.
#pragma once

#include <memory>

#include "foundation/live_handles.h"

namespace qavra::test {

/// The record is a live handle for as long as this lives; the test, not the library, owns its memory.
template <typename Record>
class LiveRecord {
 public:
  explicit LiveRecord(Record& record) : record_(record) {
    add_live_handle(&record_, std::shared_ptr<Record>(&record_, [](Record*) {}));
  }
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;
  ~LiveRecord() { end_live_handle(&record_); }

 private:
  Record& record_;
};

}  // namespace qavra::test
