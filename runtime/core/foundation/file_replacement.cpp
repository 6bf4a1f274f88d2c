#include "foundation/file_replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/ownership.h"

namespace qavra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".qavra-tmp";
constexpr std::string_view kUnique = "XXXXXX";
/// Room for the dots, the unique part and the suffix in a name of at most 255 bytes.
constexpr std::size_t kLongestStem = 255 - 2 - kUnique.size() - kTemporarySuffix.size();
constexpr int kMostLinks = 40;

/// Makes a rename in `directory` survive the loss of power. The file is in place by then, so a failure here is not one
/// of the replacement.
void sync_directory(const fs::path& directory) {
  const File file = File::open(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
  if (file) fsync(file.descriptor());
}

/// The end of the links that `path` leads through; nothing if they go round.
std::optional<fs::path> follow_links(fs::path path) {
  for (int link = 0; link < kMostLinks; ++link) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
    const fs::path next = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

/// What the temporary files of the target begin with: ".NAME.", the name cut to fit.
std::string temporary_stem(const fs::path& target) {
  return "." + target.filename().string().substr(0, kLongestStem) + ".";
}

/// The targets whose leftovers this process has removed. What a killed writer left waits for the first replacement of
/// its target in a later process, so one sweep per target and process is enough, and a file rewritten at every frame
/// does not have its directory listed each time.
struct Swept {
  static constexpr std::size_t kRemembered = 64;
  std::mutex mutex;  // A leaf: guards the field below.
  std::deque<std::string> targets;
};

/// Whether this process is yet to sweep beside `target`; from now on it is not.
bool is_first_replacement(const fs::path& target) {
  Swept& swept = immortal<Swept>();
  const std::lock_guard lock(swept.mutex);
  if (std::ranges::find(swept.targets, target.native()) != swept.targets.end()) return false;
  if (swept.targets.size() == Swept::kRemembered) swept.targets.pop_front();
  swept.targets.push_back(target.native());
  return true;
}

/// Whether `name` is one of the temporary files of this stem.
bool is_temporary_of(std::string_view name, std::string_view stem) {
  return name.size() == stem.size() + kUnique.size() + kTemporarySuffix.size() && name.starts_with(stem) &&
         name.ends_with(kTemporarySuffix);
}

}  // namespace

FileReplacement::FileReplacement(fs::path path, AtALink at_a_link) : path_(std::move(path)), at_a_link_(at_a_link) {}

FileReplacement::~FileReplacement() { discard(); }

QavraError FileReplacement::begin() {
  const std::optional<fs::path> target = at_a_link_ == AtALink::kFollow ? follow_links(path_) : path_;
  if (!target) return QAVRA_ERROR_FILE_OPEN_FAILED;
  target_ = *target;
  std::optional<struct stat> status;
  if (!replaceable(status)) return QAVRA_ERROR_FILE_OPEN_FAILED;
  // A link that is replaced hands on nothing of its own: the new file is what a new one would be.
  if (status && S_ISREG(status->st_mode)) replaced_ = status;

  const fs::path directory = target_.parent_path();
  const std::string stem = temporary_stem(target_);
  // What writers that were killed left; a live writer's is locked.
  if (is_first_replacement(target_)) {
    remove_abandoned_in(directory, [&](std::string_view name) { return is_temporary_of(name, stem); });
  }
  // Never more open than the file it becomes: the permissions of the old one, or what a new file gets.
  std::string name = (directory / stem).string().append(kUnique).append(kTemporarySuffix);
  file_ = File::create_unique(name, kTemporarySuffix.size(), replaced_ ? replaced_->st_mode & 0777 : 0666);
  if (!file_) return QAVRA_ERROR_FILE_OPEN_FAILED;
  temporary_ = std::move(name);
  return QAVRA_ERROR_OK;
}

QavraError FileReplacement::commit(Durability durability) {
  const bool durable = durability == Durability::kPowerLoss;
  if (!file_) return QAVRA_ERROR_FILE_WRITE_FAILED;
  if (replaced_) {
    // The owner may not be ours to give, in which case the file stays this user's; the mode, with its umask undone, is.
    if (replaced_->st_uid != geteuid() || replaced_->st_gid != getegid()) {
      (void)!fchown(file_.descriptor(), replaced_->st_uid, replaced_->st_gid);
    }
    if (fchmod(file_.descriptor(), replaced_->st_mode & 07777) != 0) return QAVRA_ERROR_FILE_WRITE_FAILED;
  }
  if (durable && fsync(file_.descriptor()) != 0) return QAVRA_ERROR_FILE_WRITE_FAILED;
  std::optional<struct stat> status;
  if (!replaceable(status)) return QAVRA_ERROR_FILE_OPEN_FAILED;
  // The lock is held until the rename is done, so that no sweep takes the finished file.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return QAVRA_ERROR_FILE_WRITE_FAILED;
  const bool closed = file_.close();
  if (durable) sync_directory(target_.parent_path());
  return closed ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_WRITE_FAILED;
}

bool FileReplacement::replaceable(std::optional<struct stat>& status) const {
  struct stat entry {};
  if (lstat(target_.c_str(), &entry) != 0) return errno == ENOENT;
  status = entry;
  return S_ISREG(entry.st_mode) || (S_ISLNK(entry.st_mode) && at_a_link_ == AtALink::kReplace);
}

void FileReplacement::discard() {
  // Still locked, so the name is still ours.
  if (file_) unlink(temporary_.c_str());
  (void)file_.close();
}

QavraError replace_file(const fs::path& path, std::string_view bytes, Durability durability, AtALink at_a_link) {
  FileReplacement replacement(path, at_a_link);
  if (const QavraError error = replacement.begin()) return error;
  if (!replacement.file().write(bytes)) return QAVRA_ERROR_FILE_WRITE_FAILED;
  return replacement.commit(durability);
}

}  // namespace qavra
