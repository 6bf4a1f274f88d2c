/// Whole files that appear at their path only once they are complete.
#pragma once

#include <qavra/error.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/file.h"

namespace qavra {

/// What a finished file must survive before it takes the place of the old one.
enum class Durability {
  kProcessCrash,  ///< A failure or a kill: the old file or the new one is there, whole.
  kPowerLoss,     ///< Also the loss of power: the bytes, and then the rename, reach the disk.
};

/// What a link at the path does.
enum class AtALink {
  kReplace,  ///< It is replaced like a file, by a file of the writer's own; what it leads to is left as it was.
  kFollow,   ///< It leads to its target, which is replaced; the link stays.
};

/// Writes a file beside its target and renames it over the target once it is complete, so that a failure, a full disk
/// or a kill leaves the target as it was. Only a regular file or a link is replaced: anything else at the target (a
/// pipe, a device, a directory) is left as it was. The new file takes the permissions and owner of the regular file it
/// replaces; one that replaces a link gets what a new file gets.
///
/// The file being written is the writer's own: ".NAME.XXXXXX.qavra-tmp" beside the target NAME, under a name that no
/// other file has, private to the user and locked while it is written. So nothing of anyone else's beside the target is
/// touched, and two replacements of one target, in this process or another, never write into one file: each renames a
/// whole file, and the last one stays. What a writer that was killed left, and no writer holds, is removed by the first
/// replacement of the same target in a later process (or in this one, if it had not replaced that target yet). One
/// object, one thread.
class FileReplacement {
 public:
  explicit FileReplacement(std::filesystem::path path, AtALink at_a_link = AtALink::kReplace);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  /// Removes the temporary file unless it was committed.
  ~FileReplacement();

  /// Makes the empty temporary file. Errors: FILE_OPEN_FAILED when the target is neither absent nor a regular file nor,
  /// with kReplace, a link, or when the temporary file cannot be made.
  [[nodiscard]] QavraError begin();

  /// The temporary file, open for writing.
  File& file() { return file_; }
  /// Where the file goes: the path, or the end of the links that it leads through. Known after begin().
  const std::filesystem::path& target() const { return target_; }

  /// Puts the temporary file in the target's place. Errors: FILE_OPEN_FAILED when something that begin() would refuse
  /// has taken the target meanwhile; FILE_WRITE_FAILED. Either leaves the target as it was.
  [[nodiscard]] QavraError commit(Durability durability);

 private:
  void discard();
  /// Whether what stands at the target now may be replaced; `status` gets it, if anything.
  bool replaceable(std::optional<struct stat>& status) const;

  const std::filesystem::path path_;
  const AtALink at_a_link_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::optional<struct stat> replaced_;  // The file at the target when the replacement began.
  File file_;
};

/// Replaces the file at `path` with `bytes`, as FileReplacement does. Errors: FILE_OPEN_FAILED, FILE_WRITE_FAILED.
QavraError replace_file(const std::filesystem::path& path, std::string_view bytes,
                        Durability durability = Durability::kProcessCrash, AtALink at_a_link = AtALink::kReplace);

}  // namespace qavra
