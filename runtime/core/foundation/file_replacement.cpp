#include "foundation/file_replacement.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace qavra {
namespace {

/// Makes a rename in `directory` survive the loss of power. The file is in place by then, so a failure here is not one
/// of the replacement.
void sync_directory(const std::filesystem::path& directory) {
  const File file = File::open(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
  if (file) fsync(file.descriptor());
}

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path target)
    : target_(std::move(target)), temporary_(target_.string() + ".tmp") {}

FileReplacement::~FileReplacement() { discard(); }

QavraError FileReplacement::begin() {
  if (entry_at(target_) == EntryKind::kOther) return QAVRA_ERROR_FILE_OPEN_FAILED;
  // A writer that renamed the file between our open and our lock has let go of a file that is now its target: the
  // next attempt finds the name free, or taken by a writer that is still at work.
  for (int attempt = 0; attempt < 3; ++attempt) {
    File file = File::open_for_writing(temporary_, O_NOFOLLOW);
    struct stat opened {
    }, named{};
    if (!file || fstat(file.descriptor(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0) {
      return QAVRA_ERROR_FILE_OPEN_FAILED;
    }
    if (lstat(temporary_.c_str(), &named) != 0 || !is_same_file(opened, named)) continue;
    if (ftruncate(file.descriptor(), 0) != 0) return QAVRA_ERROR_FILE_OPEN_FAILED;
    file_ = std::move(file);
    return QAVRA_ERROR_OK;
  }
  return QAVRA_ERROR_FILE_OPEN_FAILED;
}

QavraError FileReplacement::commit(Durability durability) {
  const bool durable = durability == Durability::kPowerLoss;
  if (!file_ || (durable && fsync(file_.descriptor()) != 0)) return QAVRA_ERROR_FILE_WRITE_FAILED;
  if (entry_at(target_) == EntryKind::kOther) return QAVRA_ERROR_FILE_OPEN_FAILED;
  // The lock is held until the rename is done, so that no other writer takes the finished file over.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return QAVRA_ERROR_FILE_WRITE_FAILED;
  const bool closed = file_.close();
  if (durable) sync_directory(target_.parent_path());
  return closed ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_WRITE_FAILED;
}

void FileReplacement::discard() {
  // Still locked, so the name is still ours.
  if (file_) unlink(temporary_.c_str());
  (void)file_.close();
}

QavraError replace_file(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
  FileReplacement replacement(path);
  if (const QavraError error = replacement.begin()) return error;
  if (!replacement.file().write(bytes)) return QAVRA_ERROR_FILE_WRITE_FAILED;
  return replacement.commit(durability);
}

}  // namespace qavra
