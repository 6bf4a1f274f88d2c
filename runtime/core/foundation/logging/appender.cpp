/*
 * Turns log records into prefixed lines, compresses them into one shared buffer and carries its
 * blocks to the day files. write() formats on the caller's stack, and write_line() appends under
 * buffer_mutex_ and wakes the writer thread when there is enough to write. write_out() serves both
 * that thread and flush(). Another thread prunes old files a few minutes after the start. close()
 * lets the writer finish before it drops the buffer.
 */
#include "foundation/logging/appender.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/build_info.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/thread.h"

namespace qavra::foundation::logging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kLineSize = kMaxLineSize;
constexpr std::size_t kLineReserve = 130;
constexpr std::size_t kPrefixSize = 1024;
constexpr std::size_t kWakeSize = BlockBuffer::kCapacity / 3;
constexpr std::size_t kOverflowSize = BlockBuffer::kCapacity * 4 / 5;
constexpr int kAsynchronousMode = 0;

DayFiles::Moment now() { return {std::time(nullptr), runtime_monotonic_time_ms()}; }

std::size_t format_prefix(char* out, const LogRecord& record) {
  constexpr const char* kLetters[] = {"V", "D", "I", "W", "E", "F"};
  const std::tm local = local_time(record.time.tv_sec);

  // Not "%+.1f", which would follow the host's locale.
  char offset[16] = {local.tm_gmtoff < 0 ? '-' : '+'};
  // An offset of 19800 seconds becomes 5.5, printed as +5.5. The last byte is kept out of reach,
  // so the zero-filled array stays terminated.
  std::to_chars(offset + 1, std::end(offset) - 1, std::abs(local.tm_gmtoff) / 3600.0, std::chars_format::fixed, 1);

  char time[128];
  std::snprintf(time, sizeof time, "%d-%02d-%02d %s %02d:%02d:%02d.%.3d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, offset, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(record.time.tv_usec / 1000));

  const std::intmax_t process_id = record.process_id;
  const auto thread_id = static_cast<std::intmax_t>(record.thread_id);
  const int size =
      std::snprintf(out, kPrefixSize, "[%s][%s][%jd, %jd%s][%s][%s:%d, %s][", kLetters[record.level], time, process_id,
                    thread_id, thread_id == process_id ? "*" : "", record.tag, "qavra_logging", 0, "logging");
  return std::min(static_cast<std::size_t>(size), kPrefixSize - 1);
}

std::string mark_text() {
  return string_printf("[%jd,%jd][%s]", std::intmax_t{getpid()}, static_cast<std::intmax_t>(qavra_thread_current_id()),
                       note_time(std::time(nullptr)).c_str());
}

std::string banner(char symbol) {
  const std::string_view built = kBuildInfo.build_time_utc;
  const std::size_t split = built.find('T');
  std::string text(10, symbol);
  text.append(built.substr(0, split)).append(3, symbol).append(built.substr(split + 1)).append(10, symbol);
  return text + mark_text();
}

std::string space_note(const char* name, const fs::path& directory) {
  std::error_code ignored;
  // With an error code passed, a failed query does not throw but sets each figure to the largest
  // uintmax_t, which then appears in the note.
  const fs::space_info space = fs::space(directory, ignored);
  return string_printf("%s dir space info, capacity:%ju free:%ju available:%ju", name, space.capacity, space.free,
                       space.available);
}

}  // namespace

Appender::Appender(const fs::path& log_dir, const fs::path& cache_dir)
    : process_id_(getpid()), files_(fs::absolute(log_dir), fs::absolute(cache_dir)) {
  const std::uint64_t start_ms = runtime_monotonic_time_ms();
  buffer_.emplace(string_printf("%s/%s.mmap3", cache_dir.c_str(), kNamePrefix));
  const std::uint64_t mapping_ms = runtime_monotonic_time_ms() - start_ms;
  // Runs before the first note, which would otherwise be appended to the earlier process's block.
  // No thread has been started yet, so recovery takes neither mutex.
  recover();
  write_startup_notes(log_dir, cache_dir, mapping_ms);

  writer_ = start_thread("qavra-log", [this] { run_writer(); });
  // Old files can wait for the next start, so logging does not fail for want of this thread.
  exception_barrier([this] { start_thread("qavra-log-prune", [this] { run_retention(); }).detach(); });
}

void Appender::recover() {
  const std::string block = buffer_->take();
  if (block.empty()) return;
  failing_ = !files_.append(plain_block("~~~~~ begin of mmap ~~~~~\n") + block +
                                plain_block(string_printf("~~~~~ end of mmap ~~~~~%s\n", mark_text().c_str())),
                            DayFiles::Move::kNo, now());
  note_replaced_day_files();
}

bool Appender::has_buffer_file() {
  const std::lock_guard lock(buffer_mutex_);
  return buffer_ && buffer_->is_mapped();
}

void Appender::write_startup_notes(const fs::path& log_dir, const fs::path& cache_dir, std::uint64_t mapping_ms) {
  write_note(banner('^'));
  write_note(string_printf("get mmap time: %llu", ull{mapping_ms}));
  write_note(string_printf("appender build: %s", kBuildInfo.version_string));
  write_note(string_printf("log appender mode:%d, use mmap:%d", kAsynchronousMode, buffer_->is_mapped()));
  if (buffer_->replaced_foreign_file()) note_replaced(string_printf("%s/%s.mmap3", cache_dir.c_str(), kNamePrefix));
  write_note(space_note("cache", cache_dir));
  write_note(space_note("log", log_dir));
}

void Appender::write(const LogRecord& record, std::string_view body) {
  char line[kLineSize];
  std::size_t size = format_prefix(line, record);
  // The 130 reserved bytes leave room for the newline after a body that was cut. The subtraction
  // is unsigned, so kMaxLineSize must be at least 1153: the longest prefix, 1023, plus the
  // reserve.
  size += body.copy(line + size, kLineSize - size - kLineReserve);
  if (line[size - 1] != '\n') line[size++] = '\n';
  write_line({line, size}, record.level == QAVRA_LOG_LEVEL_FATAL);
}

void Appender::write_note(const std::string& note) { write_line(note + '\n', false); }

void Appender::note_replaced(const std::string& path) {
  write_note(string_printf("replaced %s: a link or a file with another name is not the appender's", path.c_str()));
}

bool Appender::note_replaced_day_files() {
  const std::vector<fs::path> replaced = files_.take_replaced();
  for (const fs::path& path : replaced) note_replaced(path);
  return !replaced.empty();
}

void Appender::write_line(std::string_view line, bool urgent) {
  const std::lock_guard lock(buffer_mutex_);
  if (!buffer_) return;

  char overflow[128];
  // The writer is woken at a third and lines are given up from four fifths, so it has about seven
  // fifteenths of the capacity in which to catch up. Past that mark this message replaces each
  // line, fatal ones included, until the block is taken.
  if (buffer_->size() >= kOverflowSize) {
    std::snprintf(overflow, sizeof overflow, "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: %d\n",
                  static_cast<int>(buffer_->size()));
    line = overflow;
  }
  buffer_->append(line);

  if (urgent || buffer_->size() >= kWakeSize) {
    write_requested_ = true;
    // The pruning thread may be sleeping on the same condition, so waking just one thread could
    // leave the writer asleep.
    wake_.notify_all();
  }
}

void Appender::write_out(DayFiles::Move move) {
  const std::lock_guard file_lock(file_mutex_);
  // A second round takes out the note of a day file that the first one found foreign and replaced.
  for (int round = 0; round < 2; ++round) {
    std::string block;
    {
      // The block is taken under this lock but appended outside it, so threads that log do not
      // wait for the disk. The request is cleared in the same step: one made later stays set and
      // brings the writer back at once.
      const std::lock_guard lock(buffer_mutex_);
      if (buffer_) block = buffer_->take();
      write_requested_ = false;
    }
    if (!block.empty()) failing_ = !files_.append(block, move, now());
    if (!note_replaced_day_files()) break;
  }
}

void Appender::run_writer() {
  for (bool last = false; !last;) {
    {
      std::unique_lock lock(buffer_mutex_);
      wake_.wait_for(lock, 15min, [this] { return write_requested_ || closing_; });
      // Read before writing, so the round that sees closing_ still writes out one last block.
      last = closing_;
    }
    exception_barrier([this] { write_out(DayFiles::Move::kYes); });
  }
}

void Appender::run_retention() {
  if (!sleep_unless_closed(2min)) return;
  files_.remove_expired(std::time(nullptr));
  if (!sleep_unless_closed(1min)) return;
  const std::lock_guard file_lock(file_mutex_);
  files_.move_old_cache_files(std::time(nullptr));
  note_replaced_day_files();
}

bool Appender::sleep_unless_closed(std::chrono::minutes duration) {
  std::unique_lock lock(buffer_mutex_);
  // wait_for gives the predicate's value, so a full sleep returns true, while a close returns
  // false at once, even if it came before the sleep.
  return !wake_.wait_for(lock, duration, [this] { return closing_; });
}

void Appender::close() {
  if (getpid() != process_id_) return;  // A forked child has no writer thread, and the buffer is its parent's.

  // Comes before closing_ is set, so the banner goes out no later than the writer's last block.
  write_note(banner('$'));
  {
    const std::lock_guard lock(buffer_mutex_);
    closing_ = true;
    wake_.notify_all();
  }
  // Joined without buffer_mutex_, which the writer needs for its last block. Call close() once: a
  // second join would throw, as the thread is no longer joinable.
  writer_.join();

  // What other threads have logged since the last block stays in the buffer file, for the next start to recover.
  const std::lock_guard lock(buffer_mutex_);
  buffer_.reset();
}

}  // namespace qavra::foundation::logging
