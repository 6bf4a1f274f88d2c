/*
 * Packs the logging directory and the raw media dumps into one zip package. An export takes the
 * locks, opens its output, builds the inner archives in a stage directory under the log root, zips
 * the stage into the package and then removes the stage. The package is written either into the
 * caller's file or into a replacement that is committed last. The stage is shared, so whatever
 * touches it must first hold the lock on the root.
 */
#include "services/archive/log_export.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/exception_barrier.h"
#include "foundation/file_replacement.h"
#include "foundation/logging/log_directories.h"
#include "foundation/logging/logging.h"
#include "foundation/text.h"
#include "services/archive/zip_archive.h"

namespace qavra::foundation::logging::internal {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{"logging"};

constexpr char kStageName[] = "qavra-logging-export";

/// All exports share one stage directory, so they take turns: the threads of this process here, and the processes that
/// share the log root through a lock on it.
constinit std::mutex g_export_mutex;

/// Empty when the root cannot be opened, or when `operation` has LOCK_NB and another process holds the lock.
File lock_root(const std::string& root, int operation) {
  // The lock belongs to this open descriptor, so it lasts only as long as the returned File keeps
  // it open.
  File file = File::open(root, O_RDONLY | O_DIRECTORY);
  if (file && flock(file.descriptor(), operation) != 0) return {};
  return file;
}

/// Holds the inner archives until they are zipped together.
struct Stage {
  std::string directory;
  std::string runtime_archive;
};

QavraError qavra_logging_remove_path_if_exists(const std::string& path) {
  std::error_code error;
  // A path that does not exist is no error and counts as 0 removed.
  const ull removed = fs::remove_all(path, error);
  if (error) {
    kLog.error("[remove_path_if_exists] failed path=%s error=%d", path.c_str(), error.value());
    return QAVRA_ERROR_FILE_WRITE_FAILED;
  }
  kLog.info("[remove_path_if_exists] done path=%s removed=%llu", path.c_str(), removed);
  return QAVRA_ERROR_OK;
}

QavraError resolve_output_path(const char* input, std::string& out) {
  if (!is_non_empty(input)) {
    kLog.error("[resolve_output_path] failed reason=invalid_path");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  std::error_code error;
  out = fs::absolute(input, error);
  if (error) {
    kLog.error("[resolve_output_path] failed input=%s reason=absolute error=%d", input, error.value());
    return QAVRA_ERROR_FILE_OPEN_FAILED;
  }
  kLog.info("[resolve_output_path] done input=%s resolved=%s", input, out.c_str());
  // Checked on the absolute path, since the working directory can make a short input too long.
  // "logs.zip" under "/tmp" is measured as "/tmp/logs.zip".
  return out.size() < kPathLimit ? QAVRA_ERROR_OK : QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError prepare_export_stage(const std::string& root, Stage& stage) {
  // Both paths are set before the disk is touched, so the caller can log them when a later step
  // fails.
  if (qavra_logging_build_child_path(stage.directory, root, kStageName) ||
      qavra_logging_build_child_path(stage.runtime_archive, stage.directory, "runtime-logging.zip")) {
    kLog.error("[prepare_export_stage] failed step=build_paths status=%d", QAVRA_ERROR_INVALID_ARGUMENT);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const char* directory = stage.directory.c_str();
  const auto fail = [&](const char* step, QavraError status) {
    kLog.error("[prepare_export_stage] failed step=%s export_stage_dir=%s status=%d", step, directory, status);
    return status;
  };

  kLog.info("[prepare_export_stage] start export_stage_dir=%s runtime_archive_path=%s", directory,
            stage.runtime_archive.c_str());
  // The whole stage ends up in the package, so anything left by an interrupted export has to go
  // first.
  if (const QavraError status = qavra_logging_remove_path_if_exists(directory)) return fail("cleanup", status);
  if (const QavraError status = qavra_logging_ensure_directory(directory)) return fail("create_directory", status);
  kLog.info("[prepare_export_stage] done export_stage_dir=%s runtime_archive_path=%s", directory,
            stage.runtime_archive.c_str());
  return QAVRA_ERROR_OK;
}

template <typename Zip>
QavraError archive_step(const char* step, const std::string& source, const std::string& output, Zip zip) {
  kLog.info("[export] step=%s source=%s output=%s", step, source.c_str(), output.c_str());
  const QavraError status = zip(source, output);
  if (status)
    kLog.error("[export] failed step=%s source=%s output=%s status=%d", step, source.c_str(), output.c_str(), status);
  return status;
}

QavraError archive_raw_dumps(const Stage& stage, const raw_dump::UploadSnapshot* snapshot) {
  // A snapshot names a fixed set of directories, so only an export without one asks the active
  // writers to flush, and it does so before listing what they wrote.
  if (const QavraError status = snapshot ? QAVRA_ERROR_OK : raw_dump::flush_active_dirs()) {
    kLog.error("[export] failed step=flush_raw_dump status=%d", status);
    return status;
  }
  const std::vector<std::string> directories = snapshot ? *snapshot : raw_dump::dump_dirs();
  // Having no dumps is normal: the package then holds only the log archive.
  // create_archive_for_dirs() would refuse an empty list.
  if (directories.empty()) return QAVRA_ERROR_OK;

  const std::string path = fs::path(stage.directory) / raw_dump::archive_name();
  if (const QavraError status = raw_dump::create_archive_for_dirs(directories, path)) {
    kLog.error("[export] failed step=archive_raw_dump output=%s status=%d", path.c_str(), status);
    return status;
  }
  kLog.info("[downlink_raw_dump] export_attach raw_zip=%s dir_count=%llu", path.c_str(), ull{directories.size()});
  return QAVRA_ERROR_OK;
}

/// The files of the package, which are not logs even when it is written into the logging directory: the one that is
/// being written, and the one that it replaces.
std::vector<struct stat> package_files(File& package, const std::optional<FileReplacement>& replacement) {
  std::vector<struct stat> files(1);
  // The slot exists for fstat to fill. On failure it is removed, so that no zeroed entry is taken
  // for a file.
  if (fstat(package.descriptor(), &files[0]) != 0) files.clear();
  // Without a replacement, or with nothing yet at its target, only the open file is listed.
  if (struct stat old{}; replacement && stat(replacement->target().c_str(), &old) == 0) files.push_back(old);
  return files;
}

/// The logging directory is ours: one that has gone, or been replaced by a file, cannot be read.
QavraError zip_logging(const std::string& logging_dir, const std::string& output,
                       const std::vector<struct stat>& package) {
  if (std::error_code error; !fs::is_directory(logging_dir, error)) {
    kLog.error("[export] failed step=archive_runtime_logging source=%s reason=not_a_directory", logging_dir.c_str());
    return QAVRA_ERROR_FILE_READ_FAILED;
  }
  return archive::qavra_archive_zip_directory(logging_dir, output, package);
}

/// A replacement takes the caller's path only once it is complete, so a failure leaves what was there as it was.
QavraError zip_package(const std::string& stage, const std::string& output, File& package,
                       std::optional<FileReplacement>& replacement) {
  if (const QavraError status = archive::qavra_archive_zip_directory_contents(stage, output, &package)) {
    return status;
  }
  // Commit is reached only after the zip has succeeded. A caller's own file has no replacement,
  // and so nothing to commit.
  return replacement && replacement->commit(Durability::kPowerLoss) ? QAVRA_ERROR_FILE_WRITE_FAILED : QAVRA_ERROR_OK;
}

}  // namespace

// The order matters: locks, output, flush, stage, inner archives, package, cleanup. A failure in
// the archive steps skips those after it but still reaches the cleanup.
QavraError export_bundle(const char* output_path, const raw_dump::UploadSnapshot* snapshot, File* into) {
  std::string logging_dir;
  if (const QavraError status = get_logging_dir(&logging_dir)) return status;
  // The stage lies beside the logging directory, not in it, so the log archive cannot take in the
  // stage. For "/data/app/logging" the root is "/data/app" and the stage
  // "/data/app/qavra-logging-export".
  const std::string root = fs::path(logging_dir).parent_path();

  const std::lock_guard lock(g_export_mutex);
  // Waits for as long as another process is exporting from the same root.
  const File root_lock = lock_root(root, LOCK_EX);
  kLog.info("[export] start output=%s root_dir=%s logging_dir=%s", or_empty(output_path), root.c_str(),
            logging_dir.c_str());
  std::string output;
  if (const QavraError status = resolve_output_path(output_path, output)) {
    kLog.error("[export] failed step=resolve_output_path output=%s status=%d", or_empty(output_path), status);
    return status;
  }
  // Before any work, so that a path which cannot take the package is refused at once.
  std::optional<FileReplacement> replacement;
  // The replacement is created only when `into` is null, which is what the choice of `package`
  // below relies on.
  if (!into && replacement.emplace(output, AtALink::kFollow).begin()) {
    kLog.error("[export] failed step=open_output output=%s status=%d", output.c_str(), QAVRA_ERROR_FILE_WRITE_FAILED);
    return QAVRA_ERROR_FILE_WRITE_FAILED;
  }
  File& package = into ? *into : replacement->file();
  // Comes before the logging directory is read, so that the lines logged up to here can be in the
  // archive.
  qavra_logging_flush();

  Stage stage;
  if (const QavraError status = prepare_export_stage(root, stage)) {
    kLog.error(
        "[export] failed step=prepare_export_stage output=%s export_stage_dir=%s runtime_archive_path=%s status=%d",
        output.c_str(), stage.directory.c_str(), stage.runtime_archive.c_str(), status);
    return status;
  }

  QavraError status = archive_step("archive_runtime_logging", logging_dir, stage.runtime_archive,
                                   [&](const std::string& source, const std::string& to) {
                                     return zip_logging(source, to, package_files(package, replacement));
                                   });
  if (!status) status = archive_raw_dumps(stage, snapshot);
  if (!status) {
    status = archive_step("archive_export_package", stage.directory, output, [&](const std::string& source, auto&) {
      return zip_package(source, output, package, replacement);
    });
  }
  // Runs whether or not the archives succeeded. An earlier error is the one returned; a failed
  // cleanup is reported only when the package itself is already complete.
  const QavraError cleanup_status = qavra_logging_remove_path_if_exists(stage.directory);
  if (status) return status;
  if (cleanup_status) {
    kLog.error("[export] failed step=cleanup_export_stage path=%s status=%d", stage.directory.c_str(), cleanup_status);
    return cleanup_status;
  }
  kLog.info("[export] done output=%s", output.c_str());
  return QAVRA_ERROR_OK;
}

void remove_stale_export_stage() {
  std::string logging_dir;
  if (get_logging_dir(&logging_dir)) return;
  const fs::path root = fs::path(logging_dir).parent_path();
  // Not while another process that shares the root is exporting.
  const File root_lock = lock_root(root, LOCK_EX | LOCK_NB);
  if (std::error_code error; root_lock && fs::exists(root / kStageName, error)) {
    qavra_logging_remove_path_if_exists(root / kStageName);
  }
}

}  // namespace qavra::foundation::logging::internal

QavraError qavra_logging_export(const char* output_path) {
  // A null snapshot means all the dump directories present, the active ones included.
  return qavra::exception_barrier(
      [&] { return qavra::foundation::logging::internal::export_bundle(output_path, nullptr); });
}
