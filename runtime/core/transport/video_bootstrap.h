#pragma once

#include <qavra/transport.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace qavra::transport {

/// Sees to it that the first video frame on a connection is a key frame. An accepted connection is reported before its
/// channels are open, so that key frame is kept, with the last few deltas after it, until it can be sent.
/// Not synchronised.
class VideoBootstrap {
 public:
  using Sender = std::function<QavraError(const QavraTransportVideoFrame&)>;

  /// Until the first key frame has gone out, every frame must go through send().
  bool bootstrap_required() const { return bootstrap_required_; }
  bool bootstrap_pending() const { return key_frame_.has_value(); }

  /// A frame that is kept, or a delta that is dropped, counts as sent. `connection` is for the log.
  QavraError send(const QavraTransportVideoFrame& frame, const Sender& sender, const void* connection);

 private:
  struct HeldFrame {
    explicit HeldFrame(const QavraTransportVideoFrame& frame);
    QavraTransportVideoFrame view() const { return {header, payload.data()}; }

    QavraTransportFrameHeader header;
    std::vector<uint8_t> payload;
  };

  QavraError send_first_key_frame(const QavraTransportVideoFrame& frame, const Sender& sender);
  void hold_behind_key_frame(const QavraTransportVideoFrame& frame, QavraError status);
  QavraError finish(const Sender& sender);
  void log(const char* event, const QavraTransportFrameHeader& header, QavraError status) const;
  void log_throttled(const char* event, const QavraTransportFrameHeader& header, QavraError status) const;

  const void* connection_ = nullptr;
  bool bootstrap_required_ = true;
  std::optional<HeldFrame> key_frame_;
  std::deque<HeldFrame> deltas_;
};

}  // namespace qavra::transport
