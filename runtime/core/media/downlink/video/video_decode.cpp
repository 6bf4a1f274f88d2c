// The decode thread of a video track: from the packet buffer to the ready queue.
#include "foundation/clock.h"
#include "foundation/thread.h"
#include "media/downlink/video/video_decode_context.h"
#include "media/downlink/video/video_track.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kVideoDownlinkLog;

constexpr uint32_t kHeldBackWaitMs = kWorkerWait.count();
constexpr uint32_t kPendingWaitMs = 1;

/// Each function is called with `lock_` held, and returns with it held.
class DecodeWorker {
 public:
  explicit DecodeWorker(DownlinkVideoTrack& track) : track_(track), context_(&track), lock_(track.pipeline.mutex) {}

  void run() {
    while (wait_for_packet()) {
      const uint32_t wait_ms = downlink_video_decode_step();
      unlocked(lock_, [this] { track_.observer.deliver(); });
      track_.sleep_locked(lock_, wait_ms);
    }
  }

 private:
  using Context = DownlinkVideoDecodeContext;

  /// False after a stop, and once the end of the stream has been shown.
  bool wait_for_packet() {
    DownlinkTrackPipeline& pipeline = track_.pipeline;
    pipeline.condition.wait_for(lock_, kWorkerWait, [&] { return !track_.running() || has_packet(); });
    return !downlink_track_pipeline_note_decode_and_should_exit_locked(pipeline, !has_packet(),
                                                                       track_.ready_queue.empty());
  }

  bool has_packet() const { return !track_.packet_buffer.empty(); }

  /// Decodes at most one packet, and gives the time to wait before the next step.
  uint32_t downlink_video_decode_step() {
    const int64_t now_us = monotonic_time_us();
    track_.update_buffer_policy_locked(now_us / kUsPerMs);
    if (track_.update_throttle_locked(output_holds_back(now_us))) return kHeldBackWaitMs;
    const QavraMediaEncodedPacket* const next = track_.packet_buffer.peek();
    if (!next) return 0;

    const Context::Target target = target_for(*next);
    if (route_needs_target(target.request)) {
      note_route_pending(*next, target);
      return kHeldBackWaitMs;
    }
    QavraMediaEncodedPacket packet = *track_.pop_packet_locked(track_.metrics, now_us);
    const bool restarts = track_.run.awaiting_key_frame;
    if (restarts && !accept_start_key_frame(packet)) return 0;

    Context::Result result = unlocked(lock_, [&] {
      if (restarts) context_.reset();
      return context_.decode(packet, target);
    });
    if (track_.running()) settle(result, packet, target);
    if (result.unit.payload) video::qavra_video_vout_discard_output(nullptr, &result.unit);
    return result.outcome == Context::Outcome::kPending ? kPendingWaitMs : 0;
  }

  /// Only a render attempt lifts the block, so it must not keep the ready queue empty for ever.
  bool output_holds_back(int64_t now_us) const {
    return track_.output.blocked() && !(track_.ready_queue.empty() && now_us >= track_.output.blocked_until_us);
  }

  Context::Target target_for(const QavraMediaEncodedPacket& packet) const {
    const std::shared_ptr<video::VoutLease>& lease = track_.output.lease;
    const bool native_target = lease && video::qavra_video_native_decoder_target_supported(lease->vout);
    return {.request = {.preference = track_.debug.decoder_preference,
                        .codec = packet.codec,
                        .bitstream_format = packet.bitstream_format,
                        .target_present = lease != nullptr,
                        .native_available = native_target && video::qavra_video_native_decoder_platform_supported(
                                                                 packet.codec, packet.bitstream_format),
                        .native_unavailable_error = lease && !native_target
                                                        ? QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE
                                                        : QAVRA_ERROR_VIDEO_DECODER_BACKEND_UNAVAILABLE},
            .lease = lease,
            .vout_generation = track_.vout_generation};
  }

  void note_route_pending(const QavraMediaEncodedPacket& packet, const Context::Target& target) {
    // A size that is known may be that of a later packet, and must not be taken back.
    if (track_.output_width == 0) track_.post_output_size_locked(packet.width, packet.height);
    track_.publish_pending_locked();
    if (!LogThrottle::passes(++route_pending_count_)) return;
    kLog.info(
        "[route_pending] event=video_downlink_route_pending %s backend=none stage=route_lock error=%s "
        "cause=target_not_ready count=%llu",
        route_log_fields(&track_, target.request, QavraMediaDownlinkVideoOutputRoute::kNone).c_str(),
        qavra_error_to_string(QAVRA_ERROR_MEDIA_DOWNLINK_OUTPUT_PENDING), route_pending_count_);
  }

  bool accept_start_key_frame(const QavraMediaEncodedPacket& packet) {
    if (!packet.key_frame) {
      count_undecodable();
      return false;
    }
    track_.run.awaiting_key_frame = false;
    track_.run.startup_pts_us = packet.pts_us;
    kLog.info("[startup_key_frame] accepted pts_us=%lld ingress_depth=%zu ingress_us=%lld", ll{packet.pts_us},
              track_.packet_buffer.size(), ll{track_.packet_buffer.buffered_duration_us()});
    return true;
  }

  void settle(Context::Result& result, QavraMediaEncodedPacket& packet, const Context::Target& target) {
    switch (result.outcome) {
      case Context::Outcome::kPending: return;
      case Context::Outcome::kDecoded:
        if (result.new_backend) track_.debug.decoder_backend = result.new_backend;
        // The vout that has come meanwhile may be unable to show a picture of the platform's decoder.
        if (result.unit.kind != QavraVideoOutputUnitKind::kPixelFrame && target.lease != track_.output.lease) return;
        emit_output_unit(result.unit, packet.trace);
        break;
      case Context::Outcome::kNeedsKeyFrame:
        count_undecodable();
        track_.run.awaiting_key_frame = true;
        break;
      case Context::Outcome::kFailed:
        count_undecodable();
        track_.fail_locked(result.error);
        track_.output.blocked_until_us = 0;
        break;
    }
    track_.publish_pending_locked();
    track_.update_throttle_locked(track_.output.blocked());
  }

  /// There is always room: the coordinator stops decoding long before the queue is full.
  void emit_output_unit(QavraVideoOutputUnit& unit, DownlinkLocalLatencyTrace& trace) {
    const int64_t now_us = monotonic_time_us();
    downlink_local_latency_trace_mark_output_ready(trace, now_us);
    if (!track_.ready_queue.push(unit, trace)) {
      return downlink_latency_controller_note_queue_full(track_.latency_controller);
    }
    downlink_video_metrics_note_decoded(track_.metrics, now_us);
    if (track_.run.rendered_count == 0) {
      track_.run.fast_render_armed = true;
      track_.run.startup_ready_us = now_us;
      kLog.info("[startup_key_frame] decoded_ready pts_us=%lld ready_depth=%zu ingress_depth=%zu decoded=%llu kind=%u",
                ll{unit.pts_us}, track_.ready_queue.size(), track_.packet_buffer.size(), ull{track_.run.decoded_count},
                static_cast<unsigned>(unit.kind));
    }
    ++track_.run.decoded_count;
    track_.packet_buffer.note_decoded_success();
    track_.pipeline.condition.notify_all();
  }

  void count_undecodable() {
    track_.metrics.note_undecodable(monotonic_time_us());
    track_.packet_buffer.note_decode_failed();
  }

  DownlinkVideoTrack& track_;
  Context context_;  // Declared before the lock, so that the decoders are destroyed after its release.
  std::unique_lock<std::mutex> lock_;
  ull route_pending_count_ = 0;
};

}  // namespace

void downlink_video_decode_worker_run(DownlinkVideoTrack& track) { DecodeWorker(track).run(); }

}  // namespace qavra::media
