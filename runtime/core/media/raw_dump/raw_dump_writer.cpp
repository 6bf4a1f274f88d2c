/*
 * Writes received payloads unchanged into files named after their codec, within a time-stamped
 * directory that is registered as active while the dump lasts. Starting prepares the directory,
 * and the first frame opens the file. Appending checks the write and then the shared budget, and
 * either can end the dump. Rotation arrives through the registry's callback and moves later frames
 * to a new directory. The object's mutex guards this state, and a lost frame stays in failure_
 * until the next start or stop.
 */
#include "media/raw_dump/raw_dump_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "foundation/clock.h"
#include "foundation/media_names.h"
#include "foundation/text.h"
#include "services/archive/qavra_logging_raw_dump_internal.h"

namespace qavra::media::internal {
namespace {

namespace fs = std::filesystem;
namespace raw_dump = foundation::logging::raw_dump;

constexpr Logger kLog{"media_raw_dump"};

/// The prefix is made from a peer's id, and must not lead out of the root on any system that opens the archive.
bool is_valid_prefix(std::string_view prefix) {
  // Characters are compared as unsigned, so that bytes above 127, as in UTF-8 names, do not pass
  // for control characters.
  return !prefix.empty() && prefix != "." && prefix != ".." &&
         prefix.find_first_of("\"*/:<>?\\|") == std::string_view::npos &&
         std::ranges::none_of(prefix, [](unsigned char c) { return c < ' '; });
}

std::string time_stamp(const timeval& now) {
  // The microseconds come as two groups, so 123456 ends the stamp with -123-456. They keep dumps
  // begun within the same second apart.
  return format_time("%Y%m%d-%H%M%S", local_time(now.tv_sec)) +
         string_printf("-%03ld-%03ld", now.tv_usec / 1000, now.tv_usec % 1000);
}

}  // namespace

// The registry knows this object by its address, which must not stay there once the object is
// gone.
MediaRawDumpState::~MediaRawDumpState() { raw_dump::unregister_active_dir(this); }

QavraError MediaRawDumpState::start_raw_dump_with_prefix(const char* prefix) {
  // A null prefix is treated as an empty one, and so refused.
  if (!is_valid_prefix(or_empty(prefix))) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(mutex_);
  if (active_) return QAVRA_ERROR_DUMP_ALREADY_ACTIVE;
  failure_ = QAVRA_ERROR_OK;
  prefix_ = prefix;
  if (const QavraError error = ensure_active_directory()) {
    // The directory may already be registered when creating it fails, so the entry has to be taken
    // back.
    deactivate_locked();
    return error;
  }
  active_ = true;
  kLog.info("[downlink_raw_dump] start prefix=%s dir=%s kind=%s", prefix, directory_.c_str(), kind_);
  return QAVRA_ERROR_OK;
}

QavraError MediaRawDumpState::stop_raw_dump() {
  const std::lock_guard lock(mutex_);
  if (active_) stop_locked();
  // Read after stop_locked, because closing the file can itself fail. The exchange reports a
  // failure once, also for a dump that had already ended.
  return std::exchange(failure_, QAVRA_ERROR_OK);
}

QavraError MediaRawDumpState::append_audio_raw_dump(QavraMediaCodec codec, std::span<const uint8_t> payload) {
  // A codec outside this range is skipped without an error, and the dump goes on.
  if (codec < QAVRA_MEDIA_CODEC_G711A || codec > QAVRA_MEDIA_CODEC_AMR_NB) return QAVRA_ERROR_OK;
  return append_raw_dump(codec_name(codec), payload);
}

QavraError MediaRawDumpState::append_video_raw_dump(QavraMediaCodec codec, QavraVideoBitstreamFormat format,
                                                    std::span<const uint8_t> payload) {
  // A known codec decides. The bitstream format counts only when the codec does not name a video
  // format.
  if (codec >= QAVRA_MEDIA_CODEC_H264 && codec <= QAVRA_MEDIA_CODEC_MJPEG) {
    return append_raw_dump(codec_name(codec), payload);
  }
  if (format >= QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB && format <= QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF) {
    // Relies on both enumerations listing the formats in the same order: the format one after
    // H264_ANNEXB becomes the codec one after H264.
    return append_raw_dump(codec_name(QAVRA_MEDIA_CODEC_H264 + format - QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB),
                           payload);
  }
  return QAVRA_ERROR_OK;
}

QavraError MediaRawDumpState::append_raw_dump(const char* extension, std::span<const uint8_t> payload) {
  if (!active_ || payload.empty()) return QAVRA_ERROR_OK;
  std::unique_lock lock(mutex_);
  // Asked again, since the dump may have ended between the unlocked look and taking the mutex.
  if (!active_) return QAVRA_ERROR_OK;
  if (!write_locked(extension, payload)) {
    deactivate_locked();
    failure_ = QAVRA_ERROR_FILE_WRITE_FAILED;
    return failure_;
  }
  // Checking the budget may walk the dump directories, which must not hold up other users of this
  // object.
  lock.unlock();

  bool within_budget = true;
  // If the check itself fails, the dump goes on. Only a clear answer that the budget is spent ends
  // it.
  if (raw_dump::note_written(payload.size(), within_budget) || within_budget) return QAVRA_ERROR_OK;
  lock.lock();
  // Another thread may have ended the dump during the check.
  if (!active_) return QAVRA_ERROR_OK;
  kLog.warn("[downlink_raw_dump] budget_exhausted prefix=%s total_bytes=%llu kind=%s", prefix_.c_str(), ull{bytes_},
            kind_);
  stop_locked();
  // The frame that used up the budget was written whole, so its append succeeds.
  return QAVRA_ERROR_OK;
}

bool MediaRawDumpState::write_locked(const char* extension, std::span<const uint8_t> payload) {
  if (extension_ != extension) {
    // Must come before the assignments, because it clears both the extension and the path.
    close_file_locked();
    extension_ = extension;
    file_path_ = fs::path(directory_) / (prefix_ + '.' + extension_);
    file_ = File::open_own(file_path_, O_WRONLY | O_APPEND);
  }
  // A frame that does not fit is taken back, so that the dump ends at the last whole one. A file that was deleted while
  // open takes every write and keeps none of them.
  struct stat status {};
  const bool kept = file_ && file_.append_whole(payload.data(), payload.size()) &&
                    fstat(file_.descriptor(), &status) == 0 && status.st_nlink > 0;
  if (!kept) {
    kLog.error("[downlink_raw_dump] %s prefix=%s file=%s kind=%s", file_ ? "write_failed" : "open_failed",
               prefix_.c_str(), file_path_.c_str(), kind_);
    return false;
  }
  bytes_ += payload.size();
  return true;
}

QavraError MediaRawDumpState::rotate_raw_dump() {
  const std::lock_guard lock(mutex_);
  if (!active_) return QAVRA_ERROR_OK;
  const std::string old_directory = directory_;
  if (const QavraError error = ensure_active_directory()) {
    // The failed attempt may have registered the new directory. The dump goes on in the old one,
    // so the registry must point there again.
    raw_dump::update_active_dir(this, old_directory);
    return error;
  }
  // Clears the extension too, so the next frame opens a file in the new directory.
  close_file_locked();
  kLog.info("[downlink_raw_dump] rotate old_dir=%s new_dir=%s kind=%s", old_directory.c_str(), directory_.c_str(),
            kind_);
  return QAVRA_ERROR_OK;
}

QavraError MediaRawDumpState::ensure_active_directory() {
  std::string root;
  if (raw_dump::ensure_root_dir(&root)) return QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return QAVRA_ERROR_MEDIA_RAW_DUMP_FAILED;
  const std::string directory = fs::path(root) / (prefix_ + '-' + time_stamp(now));

  // Nothing is buffered here, so there is nothing to flush.
  constexpr raw_dump::ActiveDumpCallbacks kCallbacks{
      .rotate = [](void* owner) { return static_cast<MediaRawDumpState*>(owner)->rotate_raw_dump(); }};
  // Registered before it is created, so the directory is never on disk without being known as
  // active. shared_from_this() needs a shared_ptr owner.
  if (const QavraError error = raw_dump::register_active_dir(directory, kCallbacks, shared_from_this())) return error;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;
  // Set last, so that a failure leaves the old directory in place, as rotate_raw_dump relies on.
  directory_ = directory;
  return QAVRA_ERROR_OK;
}

void MediaRawDumpState::close_file_locked() {
  // The state is cleared even if closing fails. The failure is kept for stop_raw_dump to report.
  if (!file_.close()) {
    failure_ = QAVRA_ERROR_FILE_WRITE_FAILED;
    kLog.error("[downlink_raw_dump] write_failed prefix=%s file=%s kind=%s", prefix_.c_str(), file_path_.c_str(),
               kind_);
  }
  file_path_.clear();
  extension_.clear();
  bytes_ = 0;
}

void MediaRawDumpState::stop_locked() {
  // Logged first, because deactivating clears the path and the byte count.
  kLog.info("[downlink_raw_dump] stop prefix=%s file=%s bytes=%llu kind=%s", prefix_.c_str(), file_path_.c_str(),
            ull{bytes_}, kind_);
  deactivate_locked();
}

void MediaRawDumpState::deactivate_locked() {
  close_file_locked();
  active_ = false;
  directory_.clear();
  raw_dump::unregister_active_dir(this);
}

}  // namespace qavra::media::internal
