#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file.h"

namespace qavra::foundation::logging {

inline constexpr char kNamePrefix[] = "QAVRA";
inline constexpr std::size_t kDateSize = 8;

/// YYYYMMDD
std::string date_stamp(const std::tm& day);
/// The date in the name of a day file; nothing for any other name.
std::optional<std::string> date_of_day_file(std::string_view name);
/// A local time as the appender's own notes give it.
std::string note_time(std::time_t time);

/// The day files in the log directory and the cache directory: which of them a block goes to, and how long they live.
/// Not synchronised, except that remove_expired() may run beside the rest.
class DayFiles {
 public:
  struct Moment {
    std::time_t wall;
    std::uint64_t monotonic_ms;
  };

  /// Whether an append may also move the day's file out of the cache directory.
  enum class Move { kNo, kYes };

  /// A day's file starts in the cache directory if that has `cache_threshold` bytes available.
  DayFiles(std::filesystem::path log_dir, std::filesystem::path cache_dir, std::uintmax_t cache_threshold = 1 << 30);

  /// False if the block could be written to neither directory.
  bool append(std::string_view block, Move move, Moment now);

  /// Removes from both directories what was last written more than ten days ago.
  void remove_expired(std::time_t now) const;

  /// Moves the cache directory's files that were last written two days ago or more into the log directory.
  void move_old_cache_files(std::time_t now);

  /// The day files that were found to be links, or to have other names, since the last call, and were replaced.
  std::vector<std::filesystem::path> take_replaced();

 private:
  struct Opening {
    std::filesystem::path path;
    Moment time;
  };

  bool cache_has_room() const;
  bool append_in(const std::filesystem::path& directory, std::string_view block, Moment now);
  File open_in(const std::filesystem::path& directory, Moment now);
  File open_for_append(const std::filesystem::path& path);
  bool move_onto(const std::filesystem::path& from, const std::filesystem::path& to);

  const std::filesystem::path log_dir_;
  const std::filesystem::path cache_dir_;
  const std::uintmax_t cache_threshold_;
  std::optional<Opening> previous_;
  std::vector<std::filesystem::path> replaced_;
};

}  // namespace qavra::foundation::logging
