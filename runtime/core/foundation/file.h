/// Files whose failures are seen: every write and every close has a result.
#pragma once

#include <fcntl.h>
#include <qavra/error.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qavra {

/// Owns a file descriptor. After a failure errno says why.
class File {
 public:
  File() = default;
  explicit File(int descriptor) : descriptor_(descriptor) {}
  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  File& operator=(File&& other) noexcept;
  ~File() { (void)close(); }

  /// open(2) with O_CLOEXEC. The result is empty on failure.
  static File open(const std::filesystem::path& path, int flags, mode_t mode = 0666);
  /// Opens for writing, creating the file if need be, with `flags` such as O_TRUNC or O_APPEND. It never waits for the
  /// reader of a pipe: a pipe or a socket at the path is refused (EINVAL) and left as it was.
  static File open_for_writing(const std::filesystem::path& path, int flags);
  /// Opens a regular file for reading. It never waits for the writer of a pipe: anything else at the path is refused
  /// (EINVAL) and left as it was. `flags` may add O_NOFOLLOW.
  static File open_for_reading(const std::filesystem::path& path, int flags = 0);
  /// Creates the file, or empties it, for writing, as open_for_writing does.
  static File create(const std::filesystem::path& path) { return open_for_writing(path, O_TRUNC); }
  /// Opens one of the library's own files, in a directory of its own, with `flags` (O_RDWR, or O_WRONLY and O_APPEND),
  /// creating it if need be and refusing a pipe, as open_for_writing does. A link at the path is never followed, and
  /// neither is a file that has another name: such an entry is not the library's, so it is removed and a new file takes
  /// its place, and `replaced` says so.
  static File open_own(const std::filesystem::path& path, int flags, bool* replaced = nullptr);
  /// Creates a file under a name made from `pattern`, whose six X before the last `suffix_size` bytes become a name
  /// that no other file has (the file is created exclusively), and writes that name back into `pattern`. The file gets
  /// `mode` less the umask, and is locked for as long as it is open, which tells it from what remove_if_abandoned()
  /// takes.
  static File create_unique(std::string& pattern, std::size_t suffix_size, mode_t mode);

  explicit operator bool() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }

  /// Writes every byte, or fails.
  [[nodiscard]] bool write(const void* data, std::size_t size);
  [[nodiscard]] bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  /// Appends every byte, or takes back what part of them was written, so that a file of records never ends in half a
  /// record. The file must have been opened with O_APPEND.
  [[nodiscard]] bool append_whole(const void* data, std::size_t size);
  [[nodiscard]] bool append_whole(std::string_view bytes) { return append_whole(bytes.data(), bytes.size()); }

  /// Reads `size` bytes, fewer only at the end of the file. -1 on failure.
  [[nodiscard]] ssize_t read(void* data, std::size_t size);

  /// -1 on failure.
  off_t size() const;

  /// A failure here can mean that earlier writes were lost.
  [[nodiscard]] bool close();

 private:
  int descriptor_ = -1;
};

/// Creates the missing directories above `path`. True if its parent is a directory afterwards, or if it names none.
bool ensure_parent_directory(const std::filesystem::path& path);

/// Whether two statuses are of one file, whatever paths led to it.
inline bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// What stands at `path` itself: a link is not a regular file, whatever it names.
enum class EntryKind { kAbsent, kRegular, kOther };
EntryKind entry_at(const std::filesystem::path& path);

/// Removes what create_unique() made at `path` if no writer holds it any more, because the one that made it was killed.
/// Only a regular file of this user is taken, and only if nobody holds its lock. True if it was removed.
bool remove_if_abandoned(const std::filesystem::path& path);

/// Removes, as remove_if_abandoned() does, each file in `directory` whose name `is_ours` takes. Gives the paths
/// removed.
template <typename IsOurs>
std::vector<std::filesystem::path> remove_abandoned_in(const std::filesystem::path& directory, IsOurs is_ours) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, error), end; !error && it != end;
       it.increment(error)) {
    if (is_ours(std::string_view(it->path().filename().native())) && remove_if_abandoned(it->path())) {
      removed.push_back(it->path());
    }
  }
  return removed;
}

/// Removes a link at `path`, where a directory of the library's own belongs, so that nothing is written through it to
/// wherever it leads. True if there was one.
bool remove_link(const std::filesystem::path& path);

/// Removes the regular file or the link at `path`, never what a link leads to. True if nothing stands there afterwards;
/// false if something else does, which is left as it was, or if the removal failed.
bool remove_file(const std::filesystem::path& path);

/// Creates or overwrites a file. Errors: FILE_OPEN_FAILED, FILE_WRITE_FAILED.
QavraError write_file(const std::filesystem::path& path, std::string_view bytes);

/// The entries of a directory in order of name, or nothing if it cannot be read to its end.
std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& directory);

}  // namespace qavra
