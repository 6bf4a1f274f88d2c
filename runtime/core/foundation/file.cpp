#include "foundation/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace

File File::open_for_writing(const std::filesystem::path& path, int flags) {
  // A pipe is refused before it is opened, so that its reader sees nothing. One that takes the path meanwhile is
  // opened without waiting, or not at all when it has no reader, and refused next.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && is_stream(status.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return blocking_if(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | flags),
                     [](mode_t mode) { return !is_stream(mode); });
}

File File::open_for_reading(const std::filesystem::path& path) {
  return blocking_if(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY), [](mode_t mode) { return S_ISREG(mode); });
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

bool remove_regular_file(const std::filesystem::path& path) {
  switch (entry_at(path)) {
    case EntryKind::kAbsent: return true;
    case EntryKind::kRegular: return unlink(path.c_str()) == 0 || errno == ENOENT;
    case EntryKind::kOther: return false;
  }
  return false;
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
