#pragma once

#include <qavra/uplink_video.h>

#include <atomic>
#include <memory>

#include "media/frames.h"
#include "video/handles.h"

namespace qavra::media {

/// 0 for no codec.
QavraVideoBitstreamFormat bitstream_format_for(QavraMediaCodec codec);

/// Turns captured pictures into encoded frames, by way of I420, in buffers that it keeps. One thread at a time, except
/// that any may request a key frame.
class UplinkVideoCodecChain {
 public:
  /// Both must succeed, in this order, before any other call. `options` are those that the device delivers.
  QavraError create_processor(const QavraMediaUplinkVideoOptions& options);
  QavraError create_encoder(const QavraMediaUplinkVideoOptions& options);
  void destroy();

  const QavraVideoProcessor* processor() const { return processor_.get(); }
  const QavraVideoEncoder* encoder() const { return encoder_.get(); }

  QavraError convert(QavraMediaDecodedFrame& captured);
  /// Encodes what was converted last. The frame is valid until the next call.
  QavraError encode(QavraVideoEncodedFrame& out_frame);

  /// Only leaves a note for the next encode, so that the caller never waits for one.
  void request_key_frame() { key_frame_requested_ = true; }

 private:
  /// The two stay empty until the first picture.
  struct UplinkVideoWorkerBuffers {
    QavraMediaDecodedFrame i420;
    std::unique_ptr<uint8_t[]> output;
    size_t output_capacity = 0;
  };

  void prepare_buffers();

  QavraVideoPixelFrame shape_{};
  video::Processor processor_;
  video::Encoder encoder_;
  UplinkVideoWorkerBuffers buffers_;
  QavraVideoPixelFrame converted_{};
  std::atomic<bool> key_frame_requested_{false};
};

}  // namespace qavra::media
