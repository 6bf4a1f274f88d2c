/*
 * Manages the raw media dump directories under one root and keeps their number and size within a
 * budget. Writers register the directory they are filling, report the bytes they write and are
 * called back to flush or rotate. Pruning walks the root, deletes the oldest directories that no
 * writer is using and refreshes the running totals that spare most writes a walk. Export archives
 * a copy of the directories; an upload first rotates the writers, takes a snapshot of the inactive
 * directories and can delete exactly those afterwards.
 */
#include "services/archive/qavra_logging_raw_dump_internal.h"

#include <algorithm>
#include <mutex>

#include "foundation/file.h"
#include "foundation/logging/logging.h"
#include "foundation/ownership.h"
#include "services/archive/zip_archive.h"

namespace qavra::foundation::logging::raw_dump {
namespace {

namespace fs = std::filesystem;

constexpr char kRootDirectoryName[] = "media_raw_dump";

struct ActiveDumpEntry {
  std::string path;
  ActiveDumpCallbacks callbacks;
  // Identifies the entry by address, so it can still be found and removed once `owner` has
  // expired. The weak pointer keeps no writer alive.
  const void* key;
  std::weak_ptr<void> owner;
};

struct Registry {
  std::mutex mutex;  // Guards the entries.
  std::vector<ActiveDumpEntry> entries;
};

/// What the root held after its last walk, and what the writers have added since, so that a write need not walk it.
struct Usage {
  std::mutex mutex;  // A leaf: guards the fields below.
  bool known = false;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

struct ManagedDirectoryInfo {
  std::string path;
  std::uint64_t size;
  bool active;
  fs::file_time_type last_write;
};

// Copied so that callbacks and disk work run without the registry mutex. A rotate callback that
// calls update_active_dir() would otherwise deadlock on it.
std::vector<ActiveDumpEntry> copy_active_entries() {
  Registry& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  return registry.entries;
}

QavraError build_root_dir(std::string& out) {
  if (const QavraError error = internal::get_logging_dir(&out)) return error;
  out = fs::path(out) / kRootDirectoryName;
  return QAVRA_ERROR_OK;
}

QavraError create_root_dir(std::string& out) {
  if (const QavraError error = build_root_dir(out)) return error;
  remove_link(out);  // Dumps are written nowhere but in the log root.
  std::error_code error;
  // False also means that the directory was already there, so only the error code tells of a
  // failure.
  fs::create_directories(out, error);
  return error ? QAVRA_ERROR_FILE_WRITE_FAILED : QAVRA_ERROR_OK;
}

std::uint64_t directory_size_bytes(const fs::path& path) {
  std::uint64_t total = 0;
  std::error_code error, not_a_file;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    // An entry without a file size, such as a subdirectory, sets its own error code and is skipped
    // without ending the walk. Files of 3000 and 500 bytes beside a subdirectory give 3500.
    const std::uintmax_t size = it->file_size(not_a_file);
    if (!not_a_file) total += size;
  }
  return total;
}

std::vector<ManagedDirectoryInfo> collect_directories(const std::string& root) {
  // Listed first: a writer registers its directory before creating it, so every active one listed is known below.
  const std::vector<fs::path> paths = list_directory(root).value_or(std::vector<fs::path>{});
  const std::vector<ActiveDumpEntry> active_entries = copy_active_entries();

  std::vector<ManagedDirectoryInfo> directories;
  std::error_code error;
  for (const fs::path& path : paths) {
    if (!fs::is_directory(path, error)) continue;
    const bool active = std::ranges::any_of(active_entries, [&](const ActiveDumpEntry& entry) {
      // The second test recognises the same directory under another spelling. A registered
      // directory that does not exist yet just fails to match.
      return path == entry.path || fs::equivalent(path, entry.path, error);
    });
    // If the directory has just vanished, its time is the earliest possible, so it sorts as the
    // oldest.
    directories.push_back({path, directory_size_bytes(path), active, fs::last_write_time(path, error)});
  }
  return directories;
}

std::uint64_t total_size(const std::vector<ManagedDirectoryInfo>& directories) {
  std::uint64_t total = 0;
  for (const ManagedDirectoryInfo& directory : directories) total += directory.size;
  return total;
}

// Both limits are inclusive.
bool within_budget(std::size_t count, std::uint64_t bytes) { return count <= kMaxDirectories && bytes <= kMaxBytes; }

/// Several writers may prune at once, so a directory can go from under any of them.
bool failed_for_real(const std::error_code& error) { return error && error != std::errc::no_such_file_or_directory; }

/// Copies the directories and the regular files below `from`, which are all that an archive holds: a pipe, or a link to
/// a directory, which may lead back to itself, is left out. What is deleted meanwhile is left out as well.
bool copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // An existing target gives false without an error and is merged into. That happens when two
  // sources share their last name.
  if (!fs::create_directory(to, error) && error) return false;
  fs::directory_iterator entry(from, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const fs::path target = to / entry->path().filename();
    // The link itself is examined here, while the test for a regular file follows links, so a link
    // to a file is copied as that file's contents.
    if (fs::is_directory(entry->symlink_status(error))) {
      if (!copy_tree(entry->path(), target)) return false;
    } else if (entry->is_regular_file(error)) {
      fs::copy_file(entry->path(), target, fs::copy_options::overwrite_existing, error);
    }
    if (failed_for_real(error)) return false;
    error.clear();
  }
  // A source that is already gone counts as success and leaves an empty directory in the copy.
  return !failed_for_real(error);
}

bool remove_directory(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return !failed_for_real(error);
}

// Callers hold the registry mutex, so code that holds the usage mutex must never take the
// registry's.
void note_directory_added() {
  Usage& usage = immortal<Usage>();
  const std::lock_guard lock(usage.mutex);
  ++usage.count;
}

}  // namespace

QavraError ensure_root_dir(std::string* out_path) {
  if (const QavraError error = prune_managed_dirs()) return error;
  return out_path ? build_root_dir(*out_path) : QAVRA_ERROR_OK;
}

QavraError register_active_dir(const std::string& path, const ActiveDumpCallbacks& callbacks,
                               const std::shared_ptr<void>& owner) {
  if (!owner || path.empty()) return QAVRA_ERROR_INVALID_ARGUMENT;
  Registry& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  const auto known = std::ranges::find(registry.entries, owner.get(), &ActiveDumpEntry::key);
  // Worked out before the entry is overwritten, as it needs the old path. One owner registering
  // "/a", "/a" and then "/b" adds two directories, not three, and keeps a single entry.
  const bool added = known == registry.entries.end() || known->path != path;
  (known != registry.entries.end() ? *known : registry.entries.emplace_back()) = {path, callbacks, owner.get(), owner};
  if (added) note_directory_added();
  return QAVRA_ERROR_OK;
}

void update_active_dir(const void* owner, const std::string& path) {
  Registry& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  const auto known = std::ranges::find(registry.entries, owner, &ActiveDumpEntry::key);
  if (known == registry.entries.end() || path.empty() || known->path == path) return;
  // The former directory stays on disk but is no longer active, so it can now be pruned or
  // uploaded.
  known->path = path;
  note_directory_added();
}

void unregister_active_dir(const void* owner) {
  Registry& registry = immortal<Registry>();
  const std::lock_guard lock(registry.mutex);
  // The totals stay as they are, because the directory and its bytes remain on disk.
  std::erase_if(registry.entries, [&](const ActiveDumpEntry& entry) { return entry.key == owner; });
}

QavraError prune_managed_dirs() {
  std::string root;
  if (const QavraError error = create_root_dir(root)) return error;
  std::vector<ManagedDirectoryInfo> directories = collect_directories(root);
  std::size_t count = directories.size();
  std::uint64_t bytes = total_size(directories);

  // Oldest first, with the path deciding between equal times.
  std::ranges::sort(directories, {},
                    [](const ManagedDirectoryInfo& info) { return std::tie(info.last_write, info.path); });
  for (const ManagedDirectoryInfo& directory : directories) {
    // Tested before each removal, so no more is deleted than needed. With two directories too many
    // and the bytes in budget, the two oldest inactive ones go.
    if (within_budget(count, bytes)) break;
    // Active directories still count, so the totals can remain over budget after the loop.
    if (directory.active) continue;
    if (!remove_directory(directory.path)) return QAVRA_ERROR_FILE_WRITE_FAILED;
    bytes -= directory.size;
    --count;
  }
  Usage& usage = immortal<Usage>();
  const std::lock_guard lock(usage.mutex);
  usage.known = true;
  usage.count = count;
  usage.bytes = bytes;
  return QAVRA_ERROR_OK;
}

QavraError note_written(std::uint64_t bytes, bool& out_within_budget) {
  Usage& usage = immortal<Usage>();
  {
    // The inner scope frees this mutex before prune_managed_dirs(), which locks it too. With 100
    // bytes left, a first write of 60 returns here, while a second is 20 over and leads to a walk.
    const std::lock_guard lock(usage.mutex);
    usage.bytes += bytes;
    if (usage.known && within_budget(usage.count, usage.bytes)) {
      out_within_budget = true;
      return QAVRA_ERROR_OK;
    }
  }
  if (const QavraError error = prune_managed_dirs()) return error;
  const std::lock_guard lock(usage.mutex);
  // Still false when what the active writers hold is over the budget by itself.
  out_within_budget = within_budget(usage.count, usage.bytes);
  return QAVRA_ERROR_OK;
}

bool budget_available() {
  std::string root;
  if (build_root_dir(root)) return false;
  // Measures the disk afresh, and neither creates nor deletes anything.
  const std::vector<ManagedDirectoryInfo> directories = collect_directories(root);
  return within_budget(directories.size(), total_size(directories));
}

const char* archive_name() { return "runtime-media-raw-dump.zip"; }

QavraError flush_active_dirs() {
  for (const ActiveDumpEntry& entry : copy_active_entries()) {
    // The locked pointer keeps the writer alive during the call, and a writer that has gone is
    // skipped.
    if (const auto owner = entry.owner.lock(); owner && entry.callbacks.flush) entry.callbacks.flush(owner.get());
  }
  return QAVRA_ERROR_OK;
}

QavraError rotate_active_dirs() {
  for (const ActiveDumpEntry& entry : copy_active_entries()) {
    const auto owner = entry.owner.lock();
    if (!owner || !entry.callbacks.rotate) continue;
    // The first failure ends the round, and writers rotated before it stay rotated.
    if (const QavraError error = entry.callbacks.rotate(owner.get())) return error;
  }
  return QAVRA_ERROR_OK;
}

std::vector<std::string> dump_dirs() {
  std::vector<std::string> paths;
  if (std::string root; !build_root_dir(root)) {
    // Includes the active directories, unlike snapshot_for_upload().
    for (const ManagedDirectoryInfo& directory : collect_directories(root)) paths.push_back(directory.path);
  }
  return paths;
}

QavraError create_archive_for_dirs(const std::vector<std::string>& directories, const std::string& zip_path) {
  if (directories.empty() || zip_path.empty()) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::string stage = zip_path + ".media_raw_dump_stage";
  const fs::path stage_root = fs::path(stage) / kRootDirectoryName;
  // A stage left from before would make create_directories() below return false, which is treated
  // as a failure.
  remove_directory(stage);
  // Also matters on success: in an export this stage lies inside the export's own, which is zipped
  // next and must not contain the loose copies.
  const ScopeExit remove_stage([&] { remove_directory(stage); });

  std::error_code error;
  if (!fs::create_directories(stage_root, error)) return QAVRA_ERROR_FILE_WRITE_FAILED;
  for (const fs::path directory : directories) {
    if (!copy_tree(directory, stage_root / directory.filename())) return QAVRA_ERROR_FILE_WRITE_FAILED;
  }
  return archive::qavra_archive_zip_directory(stage_root, zip_path);
}

QavraError snapshot_for_upload(UploadSnapshot& out) {
  out.clear();
  // Rotating first moves the writers on to new directories, so what they have written so far is
  // inactive and can be listed below.
  if (const QavraError error = rotate_active_dirs()) return error;
  std::string root;
  if (const QavraError error = build_root_dir(root)) return error;
  for (const ManagedDirectoryInfo& directory : collect_directories(root)) {
    // The snapshot is what cleanup_uploaded_dirs() deletes, so a directory still in use must stay
    // out of it.
    if (!directory.active) out.push_back(directory.path);
  }
  return QAVRA_ERROR_OK;
}

QavraError cleanup_uploaded_dirs(const UploadSnapshot& snapshot, std::uint64_t& out_count, std::uint64_t& out_bytes) {
  out_count = out_bytes = 0;
  for (const std::string& path : snapshot) {
    if (std::error_code error; !fs::exists(path, error)) continue;
    // Measured before the removal. If one of three directories is already gone and the others hold
    // 400 and 600 bytes, the result is 2 directories and 1000 bytes. After a failure the totals
    // cover those removed until then.
    const std::uint64_t size = directory_size_bytes(path);
    if (!remove_directory(path)) return QAVRA_ERROR_FILE_WRITE_FAILED;
    out_count += 1;
    out_bytes += size;
  }
  return QAVRA_ERROR_OK;
}

}  // namespace qavra::foundation::logging::raw_dump
