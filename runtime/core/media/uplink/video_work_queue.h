#pragma once

#include <qavra/uplink_video.h>

#include <condition_variable>
#include <mutex>
#include <variant>

#include "foundation/logger.h"
#include "media/uplink/frame_queue.h"
#include "media/video_frames.h"

namespace qavra::media {

inline constexpr Logger kVideoUplinkLog{"media_uplink_video"};

struct QavraMediaEncodedVideoPacket {
  QavraMediaCodec codec = 0;
  QavraVideoBitstreamFormat bitstream_format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t pts_us = 0;
  bool key_frame = false;
  std::vector<uint8_t> payload;
};

/// What waits for the worker of one run of a video uplink: captured pictures, or else submitted frames. A producer
/// never waits; when the worker falls behind, the oldest are dropped. Any thread may call.
class UplinkVideoWorkQueue {
 public:
  struct Level {
    size_t depth = 0;
    size_t dropped = 0;
  };

  struct Item {
    std::variant<QavraMediaDecodedFrame, QavraMediaEncodedVideoPacket> frame;
    uint64_t number = 0;  // From 1.
    Level left;
  };

  /// `options` are those in use, for the statistics.
  UplinkVideoWorkQueue(bool encoded_route, const QavraMediaUplinkVideoOptions& options);

  /// Both give nothing once a stop has been requested.
  std::optional<Level> push(QavraMediaDecodedFrame picture);
  std::optional<Level> push(QavraMediaEncodedVideoPacket packet);

  /// Waits for the next item, and meanwhile logs the statistics every 5 s. Nothing once a stop has been requested.
  std::optional<Item> take();
  void note_encode_time(uint64_t elapsed_us);

  /// Also drops what is queued.
  void request_video_worker_stop();

  PicturePool pictures;

 private:
  Level level_locked() const;
  QavraMediaEncodedVideoPacket pop_packet_locked();
  void log_statistics_if_due_locked();

  const bool encoded_route_;

  std::mutex mutex_;  // Guards the fields below. Only the pool's is taken inside it.
  std::condition_variable changed_;
  bool stop_requested_ = false;
  MediaFrameQueue raw_queue_;
  std::deque<QavraMediaEncodedVideoPacket> encoded_queue_;
  size_t encoded_bytes_ = 0;
  size_t encoded_dropped_ = 0;
  QavraVideoEncodedFrame format_{};  // Of the stream, without bytes.
  uint64_t enqueued_count_ = 0;
  uint64_t processed_count_ = 0;
  int64_t window_start_us_;
  uint64_t max_encode_us_ = 0;
};

}  // namespace qavra::media
