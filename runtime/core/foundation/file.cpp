#include "foundation/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qavra {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

File File::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return File(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

EntryKind entry_at(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? EntryKind::kAbsent : EntryKind::kOther;
  }
  return S_ISREG(status.st_mode) ? EntryKind::kRegular : EntryKind::kOther;
}

namespace {

/// What a writer could wait on for ever.
bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

/// Lets a file that was opened without waiting block again, if `is_kept` takes its mode; refuses it (EINVAL) if not.
template <typename IsKept>
File blocking_if(File file, IsKept is_kept) {
  if (!file) return {};
  struct stat status {};
  const int mode = fcntl(file.descriptor(), F_GETFL);
  if (fstat(file.descriptor(), &status) != 0 || !is_kept(status.st_mode) || mode < 0 ||
      fcntl(file.descriptor(), F_SETFL, mode & ~O_NONBLOCK) != 0) {
    errno = EINVAL;
    return {};
  }
  return file;
}

/// Opens, creating the file if need be, without waiting for the reader of a pipe, which is refused.
File open_without_waiting(const std::filesystem::path& path, int flags) {
  return blocking_if(File::open(path, flags | O_CREAT | O_NONBLOCK | O_NOCTTY),
                     [](mode_t mode) { return !is_stream(mode); });
}

}  // namespace

File File::open_for_writing(const std::filesystem::path& path, int flags) {
  // A pipe is refused before it is opened, so that its reader sees nothing. One that takes the path meanwhile is
  // opened without waiting, or not at all when it has no reader, and refused next.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && is_stream(status.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return open_without_waiting(path, O_WRONLY | flags);
}

File File::open_own(const std::filesystem::path& path, int flags, bool* replaced) {
  if (replaced) *replaced = false;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    if (is_stream(status.st_mode)) {
      errno = EINVAL;
      return {};
    }
    if (S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink > 1)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return {};
      if (replaced) *replaced = true;
    }
  }
  // A link that takes the name meanwhile is refused by the open, a second name by the check after it.
  File file = open_without_waiting(path, flags | O_NOFOLLOW);
  if (file && (fstat(file.descriptor(), &status) != 0 || status.st_nlink > 1)) {
    errno = EINVAL;
    return {};
  }
  return file;
}

File File::create_unique(std::string& pattern, std::size_t suffix_size, mode_t mode) {
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kUniqueSize = 6;
  if (pattern.size() < suffix_size + kUniqueSize) {
    errno = EINVAL;
    return {};
  }
  const std::size_t unique_at = pattern.size() - suffix_size - kUniqueSize;
  // A sweep may take the file between its creation and its lock: then it is gone, and another name is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    std::uint8_t random[kUniqueSize];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    for (std::size_t i = 0; i < kUniqueSize; ++i) name[unique_at + i] = kLetters[random[i] % kLetters.size()];

    File file = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
    if (!file && errno == EEXIST) continue;
    if (!file) return {};
    struct stat opened {
    }, named{};
    if (flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0 || fstat(file.descriptor(), &opened) != 0 ||
        lstat(name.c_str(), &named) != 0 || !is_same_file(opened, named)) {
      continue;
    }
    pattern = std::move(name);
    return file;
  }
  errno = EEXIST;
  return {};
}

bool remove_if_abandoned(const std::filesystem::path& path) {
  const File file = File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat opened {
  }, named{};
  // Whoever holds the lock is still writing, or removing it; and once it is ours, the name cannot change hands.
  return file && fstat(file.descriptor(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
         flock(file.descriptor(), LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 &&
         is_same_file(opened, named) && unlink(path.c_str()) == 0;
}

File File::open_for_reading(const std::filesystem::path& path, int flags) {
  return blocking_if(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | flags), [](mode_t mode) { return S_ISREG(mode); });
}

bool File::write(const void* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t count = ::write(descriptor_, static_cast<const char*>(data) + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool File::append_whole(const void* data, std::size_t size) {
  const off_t before = this->size();
  if (before >= 0 && write(data, size)) return true;
  const int error = errno;
  if (before >= 0) (void)ftruncate(descriptor_, before);
  errno = error;
  return false;
}

ssize_t File::read(void* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(descriptor_, static_cast<char*>(data) + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

off_t File::size() const {
  struct stat status {};
  return fstat(descriptor_, &status) == 0 ? status.st_size : -1;
}

bool File::close() { return descriptor_ < 0 || ::close(std::exchange(descriptor_, -1)) == 0; }

bool ensure_parent_directory(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return true;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return std::filesystem::is_directory(path.parent_path(), ignored);
}

bool remove_link(const std::filesystem::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && unlink(path.c_str()) == 0;
}

bool remove_file(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return false;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

QavraError write_file(const std::filesystem::path& path, std::string_view bytes) {
  File file = File::create(path);
  if (!file) return QAVRA_ERROR_FILE_OPEN_FAILED;
  return file.write(bytes) && file.close() ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_WRITE_FAILED;
}

std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace qavra
