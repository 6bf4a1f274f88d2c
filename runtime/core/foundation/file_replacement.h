/// Whole files that appear at their path only once they are complete.
#pragma once

#include <qavra/error.h>

#include <filesystem>
#include <string_view>

#include "foundation/file.h"

namespace qavra {

/// What a finished file must survive before it takes the place of the old one.
enum class Durability {
  kProcessCrash,  ///< A failure or a kill: the old file or the new one is there, whole.
  kPowerLoss,     ///< Also the loss of power: the bytes, and then the rename, reach the disk.
};

/// Writes a file beside its target, as "<target>.tmp", and renames it over the target once it is complete, so that a
/// failure, a full disk or a kill leaves the target as it was. Only a regular file is replaced: anything else at the
/// target is left as it was.
///
/// The writer holds a lock on its temporary file, which dies with the writer. So two replacements of one target in
/// this process or another never write into the same file, and the file that a killed writer left is taken over and
/// emptied by the next replacement of the same target. One object, one thread.
class FileReplacement {
 public:
  explicit FileReplacement(std::filesystem::path target);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  /// Removes the temporary file unless it was committed.
  ~FileReplacement();

  /// Makes the empty temporary file. Errors: FILE_OPEN_FAILED when the target is neither absent nor a regular file,
  /// when the temporary file cannot be made, or while another replacement of the same target is under way.
  [[nodiscard]] QavraError begin();

  /// The temporary file, open for writing; writers that open files by name may use its path instead.
  File& file() { return file_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }

  /// Puts the temporary file in the target's place. Errors: FILE_OPEN_FAILED when something other than a regular file
  /// has taken the target meanwhile; FILE_WRITE_FAILED. Either leaves the target as it was.
  [[nodiscard]] QavraError commit(Durability durability);

 private:
  void discard();

  const std::filesystem::path target_;
  const std::filesystem::path temporary_;
  File file_;
};

/// Replaces the file at `path` with `bytes`, as FileReplacement does. Errors: FILE_OPEN_FAILED, FILE_WRITE_FAILED.
QavraError replace_file(const std::filesystem::path& path, std::string_view bytes,
                        Durability durability = Durability::kProcessCrash);

}  // namespace qavra
