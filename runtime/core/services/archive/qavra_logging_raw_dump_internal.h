/// The directory "media_raw_dump" beside the log files: which of its dumps are being written, and its budget.
/// Any thread may call. Whatever needs the directory fails with NOT_INITIALIZED while there are no log files.
#pragma once

#include <qavra/error.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qavra::foundation::logging::raw_dump {

inline constexpr std::size_t kMaxDirectories = 16;
inline constexpr std::uint64_t kMaxBytes = 256 << 20;

/// The directories chosen for one upload.
using UploadSnapshot = std::vector<std::string>;

// For the writers. The registry's mutex is a leaf, so they may hold their own.

/// Called without the registry's mutex, and with the owner kept alive.
struct ActiveDumpCallbacks {
  void (*flush)(void* owner);
  /// Goes on in a new directory, and reports it with update_active_dir.
  QavraError (*rotate)(void* owner);
};

/// Creates the root and prunes it.
QavraError ensure_root_dir(std::string* out_path);

/// An active directory is never pruned or uploaded; register it before creating it. One entry per owner.
QavraError register_active_dir(const std::string& path, const ActiveDumpCallbacks& callbacks,
                               const std::shared_ptr<void>& owner);
void update_active_dir(const void* owner, const std::string& path);
void unregister_active_dir(const void* owner);

/// Removes inactive directories, oldest first, until the root is within its budget.
QavraError prune_managed_dirs();
bool budget_available();
/// Counts what a writer has added since the root was last walked, and says whether it is within its budget. It walks
/// (and prunes) again only when the count says that the budget may be spent.
QavraError note_written(std::uint64_t bytes, bool& out_within_budget);

// For the export and the upload.

const char* archive_name();
QavraError flush_active_dirs();
/// Stops at the first writer that fails.
QavraError rotate_active_dirs();

/// Every directory, active or not.
std::vector<std::string> dump_dirs();

/// A directory that has been pruned since it was listed is left out.
QavraError create_archive_for_dirs(const std::vector<std::string>& directories, const std::string& zip_path);

/// Moves the writers on to new directories, and lists all the others.
QavraError snapshot_for_upload(UploadSnapshot& out);
QavraError cleanup_uploaded_dirs(const UploadSnapshot& snapshot, std::uint64_t& out_count, std::uint64_t& out_bytes);

}  // namespace qavra::foundation::logging::raw_dump
