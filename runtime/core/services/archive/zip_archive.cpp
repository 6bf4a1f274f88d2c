#include "services/archive/zip_archive.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/clock.h"
#include "foundation/file.h"
#include "foundation/logger.h"

namespace qavra::foundation::archive {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{"archive"};
constexpr std::size_t kChunkSize = 256 * 1024;

/// Lets the archive be written into a file that is already open, from its start.
zipFile open_zip(const std::string& path, File* file) {
  if (!file) return zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (ftruncate(file->descriptor(), 0) != 0 || lseek(file->descriptor(), 0, SEEK_SET) != 0) return nullptr;
  zlib_filefunc64_def functions{};
  fill_fopen64_filefunc(&functions);
  functions.opaque = file;
  functions.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf {
    const int copy = dup(static_cast<File*>(opaque)->descriptor());
    FILE* stream = copy < 0 ? nullptr : fdopen(copy, "wb");
    if (!stream && copy >= 0) close(copy);
    return stream;
  };
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

class ZipWriter {
 public:
  ZipWriter(const std::string& path, File* file) : zip_(open_zip(path, file)) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter() { finalize(); }

  explicit operator bool() const { return zip_ != nullptr; }

  bool begin_entry(const std::string& name, const struct stat& status) {
    constexpr uLong kMadeOnUnix = 3 << 8;
    constexpr uLong kUtf8Names = 1 << 11;
    constexpr off_t kZip64From = 0xF0000000;  // Leaves room for data that deflate makes longer.

    const std::tm time = local_time(status.st_mtime);
    zip_fileinfo info{.external_fa = static_cast<uLong>(status.st_mode) << 16};
    info.tmz_date.tm_year = std::max(time.tm_year + 1900, 1980);
    info.tmz_date.tm_mon = time.tm_mon;
    info.tmz_date.tm_mday = time.tm_mday;
    info.tmz_date.tm_hour = time.tm_hour;
    info.tmz_date.tm_min = time.tm_min;
    info.tmz_date.tm_sec = time.tm_sec;
    return zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                   kMadeOnUnix, kUtf8Names, status.st_size >= kZip64From) == ZIP_OK;
  }

  bool write(const char* data, std::size_t size) {
    return zipWriteInFileInZip(zip_, data, static_cast<unsigned>(size)) == ZIP_OK;
  }
  bool end_entry() { return zipCloseFileInZip(zip_) == ZIP_OK; }
  bool finalize() { return zip_ && zipClose(std::exchange(zip_, nullptr), nullptr) == ZIP_OK; }

 private:
  zipFile zip_;
};

bool is_gone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

/// The files that an archive leaves out, known by their device and inode.
class LeftOut {
 public:
  explicit LeftOut(const std::vector<struct stat>& files) : files_(files) {}

  bool contains(const struct stat& file) const {
    return std::ranges::any_of(files_, [&](const struct stat& left_out) { return is_same_file(left_out, file); });
  }

 private:
  const std::vector<struct stat>& files_;
};

/// Copies the first `size` bytes, so that a dump that is still growing does not keep the archive open.
QavraError copy_into_entry(ZipWriter& zip, File& file, off_t size) {
  std::vector<char> chunk(kChunkSize);
  while (size > 0) {
    const ssize_t count = file.read(chunk.data(), std::min<std::size_t>(chunk.size(), size));
    if (count < 0) return QAVRA_ERROR_FILE_READ_FAILED;
    if (count == 0) break;
    if (!zip.write(chunk.data(), count)) return QAVRA_ERROR_FILE_WRITE_FAILED;
    size -= count;
  }
  return zip.end_entry() ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_WRITE_FAILED;
}

QavraError add_file(ZipWriter& zip, const fs::path& path, const std::string& name, const LeftOut& left_out) {
  File file = File::open_for_reading(path);
  if (!file && errno == ENOENT) return QAVRA_ERROR_OK;

  struct stat status {};
  QavraError error = QAVRA_ERROR_FILE_READ_FAILED;
  if (!file || fstat(file.descriptor(), &status) != 0) {
    kLog.error("[read_file] failed path=%s reason=open", path.c_str());
  } else if (left_out.contains(status)) {
    kLog.info("[add_directory] skipped path=%s reason=left_out", path.c_str());
    return QAVRA_ERROR_OK;
  } else {
    error = zip.begin_entry(name, status) ? copy_into_entry(zip, file, status.st_size) : QAVRA_ERROR_FILE_WRITE_FAILED;
    if (error == QAVRA_ERROR_FILE_READ_FAILED)
      kLog.error("[read_file] failed path=%s reason=read size=%ld", path.c_str(), status.st_size);
  }

  const ull size = status.st_size;
  if (error == QAVRA_ERROR_FILE_READ_FAILED) {
    kLog.error("[add_directory] failed path=%s reason=read_file", path.c_str());
  } else if (error) {
    kLog.error("[add_directory] failed path=%s entry=%s reason=zip_add size=%llu", path.c_str(), name.c_str(), size);
  } else {
    kLog.info("[add_directory] step path=%s entry=%s size=%llu", path.c_str(), name.c_str(), size);
  }
  return error;
}

QavraError walk_failed(const fs::path& path, const char* reason, const std::error_code& error) {
  if (is_gone(error)) return QAVRA_ERROR_OK;
  kLog.error("[add_directory] failed path=%s reason=%s error=%d", path.c_str(), reason, error.value());
  return QAVRA_ERROR_FILE_READ_FAILED;
}

QavraError add_tree(ZipWriter& zip, const fs::path& directory, const fs::path& prefix, const LeftOut& left_out) {
  std::error_code error;
  fs::directory_iterator entry(directory, error);
  if (error) return walk_failed(directory, "iterate_init", error);

  for (; entry != fs::directory_iterator(); entry.increment(error)) {
    const fs::path name = prefix / entry->path().filename();
    QavraError status = QAVRA_ERROR_OK;
    if (fs::is_directory(entry->symlink_status(error))) {
      status = add_tree(zip, entry->path(), name, left_out);
    } else if (entry->is_regular_file(error)) {
      status = add_file(zip, entry->path(), name, left_out);
    } else if (error) {
      status = walk_failed(entry->path(), "is_regular_file", error);
    }
    if (status) return status;
  }
  return error ? walk_failed(directory, "iterate_next", error) : QAVRA_ERROR_OK;
}

QavraError qavra_archive_add_directory(ZipWriter& zip, const std::string& root, const std::string& prefix,
                                       const LeftOut& left_out) {
  kLog.info("[add_directory] start path=%s entry_prefix=%s", root.c_str(), prefix.c_str());
  if (const QavraError error = add_tree(zip, root, prefix, left_out)) return error;
  kLog.info("[add_directory] done path=%s entry_prefix=%s", root.c_str(), prefix.c_str());
  return QAVRA_ERROR_OK;
}

std::string qavra_archive_root_name(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

/// Without a `prefix`, entry names are relative to the source.
QavraError zip_directory(const char* event, const std::string& source, const std::string& output, File* into,
                         const std::optional<std::string>& prefix, const std::vector<struct stat>& left_out) {
  if (source.empty() || output.empty()) {
    kLog.error("[%s] failed reason=invalid_argument", event);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const auto fail = [&](const std::string& why, QavraError status) {
    kLog.error("[%s] failed source=%s output=%s %s", event, source.c_str(), output.c_str(), why.c_str());
    return status;
  };

  kLog.info("[%s] start source=%s output=%s", event, source.c_str(), output.c_str());
  if (std::error_code error; !fs::is_directory(source, error)) {
    return fail("reason=source_invalid error=" + std::to_string(error.value()), QAVRA_ERROR_INVALID_ARGUMENT);
  }
  if (prefix && prefix->empty()) return fail("reason=empty_root_name", QAVRA_ERROR_INVALID_ARGUMENT);

  ZipWriter zip(output, into);
  if (!zip) return fail("reason=init_writer", QAVRA_ERROR_FILE_WRITE_FAILED);
  if (const QavraError status = qavra_archive_add_directory(zip, source, prefix.value_or(""), LeftOut(left_out))) {
    return fail("step=add_directory status=" + std::to_string(status), status);
  }
  if (!zip.finalize()) return fail("reason=finalize", QAVRA_ERROR_FILE_WRITE_FAILED);
  kLog.info("[%s] done source=%s output=%s", event, source.c_str(), output.c_str());
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError qavra_archive_zip_directory(const std::string& source, const std::string& output,
                                       const std::vector<struct stat>& left_out) {
  return zip_directory("zip_directory", source, output, nullptr, qavra_archive_root_name(source), left_out);
}

QavraError qavra_archive_zip_directory_contents(const std::string& source, const std::string& output, File* into) {
  return zip_directory("zip_directory_contents", source, output, into, std::nullopt, {});
}

}  // namespace qavra::foundation::archive
