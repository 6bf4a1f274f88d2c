/// The video pipelines' own copies of frames. A picture takes megabytes, so its buffers are reused.
#pragma once

#include <mutex>
#include <vector>

#include "media/frames.h"

namespace qavra::media {

/// Keeps a few pictures that have been used, for the sake of their buffers. Any thread may call.
class PicturePool {
 public:
  PicturePool() { spares_.reserve(kMostSpares); }

  /// A spare with whatever it held, or an empty picture.
  QavraMediaDecodedFrame take();
  void give_back(QavraMediaDecodedFrame picture);

 private:
  static constexpr size_t kMostSpares = 3;

  std::mutex mutex_;  // A leaf: guards the spares.
  std::vector<QavraMediaDecodedFrame> spares_;
};

/// Gives `picture` the size, format and time of `shape`, and tightly packed planes that are yet to be filled. The
/// format must be a supported one.
void shape_picture(QavraMediaDecodedFrame& picture, const QavraVideoPixelFrame& shape);

/// False, and nothing is copied, for a frame with a field missing.
bool copy_video_frame(const QavraVideoPixelFrame& frame, QavraMediaDecodedFrame& picture);

/// A frame that borrows the picture's planes.
QavraVideoPixelFrame pixel_frame_of(QavraMediaDecodedFrame& picture);

/// A frame that borrows the packet's payload.
template <typename Packet>
QavraVideoEncodedFrame encoded_frame_of(const Packet& packet) {
  return {.codec = packet.codec,
          .bitstream_format = packet.bitstream_format,
          .width = packet.width,
          .height = packet.height,
          .pts_us = packet.pts_us,
          .key_frame = packet.key_frame,
          .data = packet.payload.data(),
          .size = packet.payload.size()};
}

/// A packet with a copy of the frame's bytes.
template <typename Packet>
Packet packet_of(const QavraVideoEncodedFrame& frame) {
  return {.codec = frame.codec,
          .bitstream_format = frame.bitstream_format,
          .width = frame.width,
          .height = frame.height,
          .pts_us = frame.pts_us,
          .key_frame = frame.key_frame,
          .payload = {frame.data, frame.data + frame.size}};
}

}  // namespace qavra::media
