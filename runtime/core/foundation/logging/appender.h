#pragma once

#include <qavra/logging.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "foundation/logging/block_buffer.h"
#include "foundation/logging/day_files.h"

namespace qavra::foundation::logging {

struct LogRecord {
  QavraLogLevel level;
  const char* tag;
  timeval time;
  pid_t process_id;
  std::uint64_t thread_id;
};

/// Compresses lines into the block buffer, and moves full blocks to the day files on a thread of its own, so that a
/// thread that logs does no file work. Once opened it is never destroyed: threads may log while the process exits.
class Appender {
 public:
  /// Recovers the lines that an earlier process left in the buffer file.
  Appender(const std::filesystem::path& log_dir, const std::filesystem::path& cache_dir);

  void write(const LogRecord& record, std::string_view body);

  /// Returns when every line written so far is in a day file. False while blocks cannot be written: the lines of the
  /// last block that failed are lost.
  [[nodiscard]] bool flush() {
    write_out(DayFiles::Move::kNo);
    return !failing_;
  }

  /// False if the buffer lives in memory, so that the lines of a process that is killed are lost.
  bool has_buffer_file();

  /// Writes out the last block. Later lines are dropped.
  void close();

 private:
  void recover();
  void write_startup_notes(const std::filesystem::path& log_dir, const std::filesystem::path& cache_dir,
                           std::uint64_t mapping_ms);
  void write_note(const std::string& note);
  void note_replaced(const std::string& path);
  bool note_replaced_day_files();  // file_mutex_ is held, or the appender is being made. True if there were any.
  void write_line(std::string_view line, bool urgent);
  void write_out(DayFiles::Move move);
  void run_writer();
  void run_retention();
  bool sleep_unless_closed(std::chrono::minutes duration);

  const pid_t process_id_;

  std::mutex file_mutex_;  // Guards files_. Taken before buffer_mutex_, which keeps the blocks in order.
  DayFiles files_;

  std::mutex buffer_mutex_;  // Guards the three fields below.
  std::optional<BlockBuffer> buffer_;
  bool write_requested_ = false;
  bool closing_ = false;
  std::condition_variable wake_;

  std::thread writer_;
  std::atomic<bool> failing_ = false;  // The last block could not be written.
};

}  // namespace qavra::foundation::logging
