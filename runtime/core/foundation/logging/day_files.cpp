/*
 * Appends blocks to one file per day and moves or deletes the files as they age. append() chooses
 * between the cache directory and the log directory, and open_in() then opens the file and
 * remembers its path and time in previous_, against which the next opening checks the clock. A
 * file leaves the cache by being copied onto its namesake in the log directory, either during an
 * append or in move_old_cache_files(). remove_expired() reads only the two constant paths, which
 * is why it can run beside the rest.
 */
#include "foundation/logging/day_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/clock.h"
#include "foundation/logging/block_format.h"
#include "foundation/text.h"

namespace qavra::foundation::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kDay = 86400;
constexpr std::time_t kRetention = 10 * kDay;
constexpr std::time_t kCacheRetention = 2 * kDay;
constexpr std::time_t kClockJump = 300;
constexpr std::size_t kCopyChunkSize = 4096;

std::string day_file_name(std::string_view date) { return std::string(kNamePrefix).append("_").append(date) + ".xlog"; }
std::string day_file_name(std::time_t time) { return day_file_name(date_stamp(local_time(time))); }

bool is_present(const fs::path& path) { return access(path.c_str(), F_OK) == 0; }

// Negative if the file was last written after `now`. Nothing if stat fails, which the callers turn
// into age 0, so that a file of unknown age stays where it is.
std::optional<std::time_t> age_of(const fs::path& path, std::time_t now) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return now - status.st_mtime;
}

/// The file never ends in half a block.
bool write_block(File& file, std::string_view block) {
  if (file.append_whole(block)) return true;
  (void)file.append_whole(plain_block(string_printf("\nwrite file error:%d\n", errno)));
  return false;
}

/// Takes back a failed copy.
bool cut_back(File& file, off_t size) { return ftruncate(file.descriptor(), size) == 0; }

}  // namespace

std::string date_stamp(const std::tm& day) {
  return string_printf("%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

std::optional<std::string> date_of_day_file(std::string_view name) {
  // Without an underscore find() gives npos, and npos + 1 is 0, so substr() cannot throw.
  // Rebuilding the full name from the eight digits then rejects a wrong prefix, a wrong extension
  // or extra characters. The digits are not checked against the calendar.
  const std::string_view date = name.substr(name.find('_') + 1, kDateSize);
  if (date.size() != kDateSize || !is_digits(date) || name != day_file_name(date)) return std::nullopt;
  return std::string(date);
}

std::string note_time(std::time_t time) { return format_time("%Y-%m-%d %z %H:%M:%S", local_time(time)); }

DayFiles::DayFiles(fs::path log_dir, fs::path cache_dir, std::uintmax_t cache_threshold)
    : log_dir_(std::move(log_dir)), cache_dir_(std::move(cache_dir)), cache_threshold_(cache_threshold) {}

File DayFiles::open_for_append(const fs::path& path) {
  // Neither a link nor a second name leads the lines out of the log directories, and a pipe does not hold the thread
  // that writes them.
  bool replaced = false;
  File file = File::open_own(path, O_WRONLY | O_APPEND, &replaced);
  if (replaced) replaced_.push_back(path);
  return file;
}

/// Appends the whole of `from` to `to` and deletes it, or changes neither.
bool DayFiles::move_onto(const fs::path& from, const fs::path& to) {
  File source = File::open_for_reading(from, O_NOFOLLOW);
  if (!source) return false;
  File target = open_for_append(to);
  if (!target) return false;

  // The length before the copy is the mark to which a failed copy is cut back.
  const off_t size = target.size();
  char chunk[kCopyChunkSize];
  for (ssize_t count; (count = source.read(chunk, sizeof chunk)) > 0;) {
    if (!target.write(chunk, static_cast<std::size_t>(count))) break;
  }
  // The loop ends alike on the end of the source, a failed read and a failed write, so the growth
  // of the target decides: with 1000 bytes there before and a source of 5000, anything under 6000
  // is cut back to 1000.
  if (target.size() < size + source.size()) {
    cut_back(target, size);
    return false;
  }
  // The source goes only after the target has closed without an error; the other order could lose
  // the lines.
  return target.close() && unlink(from.c_str()) == 0;
}

std::vector<fs::path> DayFiles::take_replaced() { return std::exchange(replaced_, {}); }

bool DayFiles::append(std::string_view block, Move move, Moment now) {
  const std::string name = day_file_name(now.wall);
  // A new day's file starts in the cache only while the log directory has none of that name.
  const bool cache_mode = !is_present(log_dir_ / name) && cache_has_room();

  // A file already in the cache goes on being filled there, even when room has run out or the log
  // directory has one too.
  if ((cache_mode || is_present(cache_dir_ / name)) && append_in(cache_dir_, block, now)) {
    // The block is already written, so a failed move does not fail the append; the file waits in
    // the cache for a later try.
    if (!cache_mode && move == Move::kYes) move_onto(cache_dir_ / name, log_dir_ / name);
    return true;
  }
  return append_in(log_dir_, block, now) || append_in(cache_dir_, block, now);
}

bool DayFiles::cache_has_room() const {
  std::error_code error;
  const fs::space_info space = fs::space(cache_dir_, error);
  // On an error space() reports the largest possible value, which would pass the comparison, so
  // the error has to be tested as well.
  return !error && space.available >= cache_threshold_;
}

bool DayFiles::append_in(const fs::path& directory, std::string_view block, Moment now) {
  File file = open_in(directory, now);
  return file && write_block(file, block) && file.close();
}

File DayFiles::open_in(const fs::path& directory, Moment now) {
  // A clock that was set back must not scatter new lines into the files of past days.
  if (previous_ && now.wall < previous_->time.wall) return open_for_append(previous_->path);

  const fs::path path = directory / day_file_name(now.wall);
  File file = open_for_append(path);
  if (!file) return file;

  if (previous_) {
    const std::time_t wall_diff = now.wall - previous_->time.wall;
    const ull tick_diff = now.monotonic_ms - previous_->time.monotonic_ms;
    // Wall time may run ahead of monotonic time by 300 seconds. If 600000 ms have passed, a wall
    // difference of 900 s is accepted, and 901 s puts a note in the file ahead of the block.
    if (wall_diff > static_cast<std::time_t>(tick_diff / 1000) + kClockJump) {
      write_block(file,
                  plain_block(string_printf("[F][ last log file:%s from %s to %s, time_diff:%ld, tick_diff:%llu\n",
                                            previous_->path.c_str(), note_time(previous_->time.wall).c_str(),
                                            note_time(now.wall).c_str(), wall_diff, tick_diff)));
    }
  }
  // Set only after a successful opening, and after the note, which still needs the old values.
  previous_ = {path, now};
  return file;
}

void DayFiles::remove_expired(std::time_t now) const {
  for (const fs::path& directory : {log_dir_, cache_dir_}) {
    for (const fs::path& path : list_directory(directory).value_or(std::vector<fs::path>{})) {
      // A file of exactly ten days stays.
      if (age_of(path, now).value_or(0) <= kRetention) continue;
      std::error_code error;
      const std::string name = path.filename();
      const bool is_log = fs::is_regular_file(path, error) && path.extension() == ".xlog";
      // Directories count only if their name is eight digits; their contents go with them,
      // whatever the age of each file.
      const bool is_day = fs::is_directory(path, error) && name.size() == kDateSize && is_digits(name);
      if (is_log || is_day) fs::remove_all(path, error);
    }
  }
}

void DayFiles::move_old_cache_files(std::time_t now) {
  for (const fs::path& path : list_directory(cache_dir_).value_or(std::vector<fs::path>{})) {
    const std::string name = path.filename();
    // A link is not a file of ours, and its lines are not our logs.
    if (!name.starts_with(kNamePrefix) || !name.ends_with("xlog") || entry_at(path) != EntryKind::kRegular) continue;
    const std::time_t age = age_of(path, now).value_or(0);
    // At 172799 seconds a file stays and at 172800 it moves. A negative age, from a time stamp in
    // the future, moves it too.
    if (age >= 0 && age < kCacheRetention) continue;
    // The first failure ends the pass; the remaining files wait for the next call.
    if (!move_onto(path, log_dir_ / name)) return;
  }
}

}  // namespace qavra::foundation::logging
