#include "foundation/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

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

namespace {

enum class Entry { kAbsent, kRegular, kOther };

/// What stands at `path` itself: a link is not a regular file, whatever it names.
Entry entry_at(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? Entry::kAbsent : Entry::kOther;
  }
  return S_ISREG(status.st_mode) ? Entry::kRegular : Entry::kOther;
}

}  // namespace

File File::create(const std::filesystem::path& path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC); }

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
    case Entry::kAbsent: return true;
    case Entry::kRegular: return unlink(path.c_str()) == 0 || errno == ENOENT;
    case Entry::kOther: return false;
  }
  return false;
}

QavraError write_file(const std::filesystem::path& path, std::string_view bytes) {
  File file = File::create(path);
  if (!file) return QAVRA_ERROR_FILE_OPEN_FAILED;
  return file.write(bytes) && file.close() ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_WRITE_FAILED;
}

QavraError replace_file(const std::filesystem::path& path, std::string_view bytes) {
  if (entry_at(path) == Entry::kOther) return QAVRA_ERROR_FILE_OPEN_FAILED;
  const std::string temporary = path.string() + ".tmp";
  QavraError error = write_file(temporary, bytes);
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0) error = QAVRA_ERROR_FILE_WRITE_FAILED;
  if (error == QAVRA_ERROR_FILE_WRITE_FAILED) unlink(temporary.c_str());
  return error;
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
