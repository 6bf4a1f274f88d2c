/*
 * Lets no delta out before a key frame, and holds one key frame with up to three later deltas
 * while the sender gives retryable errors. There is no timer or thread: a held key frame is tried
 * again only when send() gets the next frame. Once it is through, finish() sends the held deltas
 * in order, and the new frame follows them.
 */
#include "transport/video_bootstrap.h"

#include "transport/engine_status.h"
#include "transport/logs.h"

namespace qavra::transport {
namespace {

constexpr std::size_t kMaxHeldDeltas = 3;

bool is_key_frame(const QavraTransportFrameHeader& header) {
  return header.flags & QAVRA_TRANSPORT_VIDEO_FLAG_KEY_FRAME;
}

}  // namespace

VideoBootstrap::HeldFrame::HeldFrame(const QavraTransportVideoFrame& frame) : header(frame.header) {
  const auto* bytes = static_cast<const uint8_t*>(frame.payload);
  // Copied because the frame is kept beyond the call that brought it. The payload must hold at
  // least header.length bytes.
  payload.assign(bytes, bytes + header.length);
}

QavraError VideoBootstrap::send(const QavraTransportVideoFrame& frame, const Sender& sender, const void* connection) {
  connection_ = connection;
  if (key_frame_) {
    if (const QavraError status = sender(key_frame_->view())) {
      log(is_retryable(status) ? "pending_iframe_retryable" : "pending_iframe_failed", key_frame_->header, status);
      if (!is_retryable(status)) return status;
      // The new frame is not tried, as it would overtake the key frame it comes after.
      hold_behind_key_frame(frame, status);
      return QAVRA_ERROR_OK;
    }
    log("pending_iframe_flushed", key_frame_->header, QAVRA_ERROR_OK);
    if (const QavraError status = finish(sender)) return status;
    // Nothing is held any more, so a delta can go straight out. A new key frame falls through and
    // is treated like a first one.
    if (!is_key_frame(frame.header)) return sender(frame);
  }
  if (is_key_frame(frame.header)) return send_first_key_frame(frame, sender);
  log_throttled("drop_delta_before_iframe", frame.header, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError VideoBootstrap::send_first_key_frame(const QavraTransportVideoFrame& frame, const Sender& sender) {
  const QavraError status = sender(frame);
  if (!status) {
    log("initial_iframe_sent", frame.header, status);
    return finish(sender);
  }
  if (!is_retryable(status)) {
    log("initial_iframe_failed", frame.header, status);
    return status;
  }
  key_frame_.emplace(frame);
  bootstrap_required_ = true;  // Again, if an earlier key frame has just gone out: this one is owed as well.
  log("initial_iframe_cached", frame.header, status);
  return QAVRA_ERROR_OK;
}

void VideoBootstrap::hold_behind_key_frame(const QavraTransportVideoFrame& frame, QavraError status) {
  if (is_key_frame(frame.header)) {
    key_frame_.emplace(frame);
    deltas_.clear();  // They were made against the key frame that is now gone.
    log_throttled("replace_pending_iframe", frame.header, status);
    return;
  }
  // The oldest delta makes room: with 1, 2 and 3 held, a fourth leaves 2, 3 and 4.
  if (deltas_.size() == kMaxHeldDeltas) deltas_.pop_front();
  deltas_.emplace_back(frame);
  log_throttled("buffer_delta_after_pending_iframe", frame.header, status);
}

QavraError VideoBootstrap::finish(const Sender& sender) {
  // Cleared before the deltas are tried, so a delta that fails does not bring the bootstrap back.
  bootstrap_required_ = false;
  key_frame_.reset();
  while (!deltas_.empty()) {
    // Moved out before pop_front destroys the element, since view() points into the frame's own
    // payload.
    const HeldFrame delta = std::move(deltas_.front());
    deltas_.pop_front();
    if (const QavraError status = sender(delta.view())) {
      log(is_retryable(status) ? "post_iframe_flush_retryable" : "post_iframe_flush_failed", delta.header, status);
      // The later deltas follow on from the one that failed, so they go with it: if 2 of 1, 2 and
      // 3 fails, 1 is out and 2 and 3 are dropped. A retryable failure is still returned as OK.
      deltas_.clear();
      return is_retryable(status) ? QAVRA_ERROR_OK : status;
    }
  }
  return QAVRA_ERROR_OK;
}

void VideoBootstrap::log(const char* event, const QavraTransportFrameHeader& header, QavraError status) const {
  kLog.info(
      "[pemo_video_bootstrap] event=%s runtime=%p stream=%u key=%d status=%d pending=%d buffered_frames=%zu len=%u "
      "ts=%llu",
      event, connection_, header.stream_id, is_key_frame(header), status, bootstrap_pending(), deltas_.size(),
      header.length, ull{header.timestamp});
}

void VideoBootstrap::log_throttled(const char* event, const QavraTransportFrameHeader& header,
                                   QavraError status) const {
  // Shared by all connections and all throttled events, so one busy connection can use up the
  // lines of another.
  static LogThrottle throttle;
  if (throttle.tick()) log(event, header, status);
}

}  // namespace qavra::transport
