#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "foundation/file.h"

namespace qavra::media::internal {

inline constexpr char kAudioKind[] = "audio";
inline constexpr char kVideoKind[] = "video";

/// Writes the frames that one downlink receives to disk as they came: a directory per dump, a file per codec. A dump
/// ends by itself when the budget for dumps is used up, or when a frame cannot be written: the append that lost it
/// says so, and so does the next stop. Any thread may call.
///
/// It must be owned by a shared_ptr, through which an upload keeps it alive while moving it to a new directory.
class MediaRawDumpState : public std::enable_shared_from_this<MediaRawDumpState> {
 public:
  explicit MediaRawDumpState(const char* kind) : kind_(kind) {}
  ~MediaRawDumpState();

  /// Errors: INVALID_ARGUMENT for a prefix that is no plain file name; DUMP_ALREADY_ACTIVE; DUMP_ROOT_UNAVAILABLE.
  QavraError start_raw_dump_with_prefix(const char* prefix);
  /// Errors: FILE_WRITE_FAILED when the dump lost frames since it started, also if it has ended by itself.
  QavraError stop_raw_dump();

  /// These walk the dump directories only when the budget may be spent, so do not call them under a lock that playout
  /// needs. Errors: FILE_WRITE_FAILED from the append that ends the dump because it could not keep the frame.
  QavraError append_audio_raw_dump(QavraMediaCodec codec, std::span<const uint8_t> payload);
  QavraError append_video_raw_dump(QavraMediaCodec codec, QavraVideoBitstreamFormat format,
                                   std::span<const uint8_t> payload);

 private:
  QavraError append_raw_dump(const char* extension, std::span<const uint8_t> payload);
  bool write_locked(const char* extension, std::span<const uint8_t> payload);
  QavraError rotate_raw_dump();
  QavraError ensure_active_directory();  // The mutex is held.
  void close_file_locked();
  void stop_locked();
  void deactivate_locked();

  const char* const kind_;

  std::mutex mutex_;                 // Guards the fields below. Taken before the registry's.
  std::atomic<bool> active_{false};  // Also read without it, to keep an idle append cheap.
  std::string prefix_;
  std::string directory_;
  std::string file_path_;
  std::string extension_;
  File file_;
  std::uint64_t bytes_ = 0;
  QavraError failure_ = QAVRA_ERROR_OK;  // Until the next start or stop.
};

}  // namespace qavra::media::internal
