/*
 * Carries a received frame from the transport's callback to the downlink of the output bound to
 * its stream. Both callbacks build a Route on the stack, whose find_output() checks the frame,
 * feeds the connection's tap and looks the output up under the connection's lock. That lock is
 * released on return, so the downlink is started and the frame parsed and submitted without it.
 * Frames dropped on the way leave through trace_skip(), while failed starts and submits are logged
 * as errors whether or not tracing is on.
 */
#include "facade/media/downlink_routing.h"

#include "facade/media/audio_output.h"
#include "facade/media/media_types.h"
#include "facade/media/pts_trace.h"
#include "facade/media/video_output.h"
#include "facade/transport_observer.h"
#include "foundation/clock.h"

namespace qavra::facade {
namespace {

// In microseconds: audio starts and callbacks that take 5 ms or more are logged even with tracing
// off.
constexpr ull kSlowUs = 5000;

// The values index kSkipNames and the throttles, so a new reason needs its name at the same
// position there.
enum class Skip {
  kInvalidFrame,
  kConnNotFound,
  kCodecUnsupported,
  kConnDestroyed,
  kOutputMissing,
  kHeaderParseFailed,
  kDownlinkMissing
};
constexpr const char* kSkipNames[] = {"invalid_frame",  "conn_not_found",      "codec_unsupported", "conn_destroyed",
                                      "output_missing", "header_parse_failed", "downlink_missing"};

// The start must come from the same clock and not lie ahead of it, or the unsigned result wraps to
// a huge number.
ull microseconds_since(std::int64_t start_us) { return static_cast<ull>(monotonic_time_us() - start_us); }

/// One frame's way to its output.
struct Route {
  Route(Medium frame_medium, const QavraTransportFrameHeader& frame_header)
      : medium(frame_medium), header(frame_header) {}

  /// Finds the connection, feeds its tap, and gives the output. Null if the frame goes no further.
  OutputRef find_output(QavraTransportConn* transport, void* user_data, const void* payload, QavraMediaCodec codec) {
    // Tested before the lookup, so an empty frame never reaches the tap, and its log line shows a
    // null connection.
    if (!payload || header.length == 0) return trace_skip(Skip::kInvalidFrame);
    // Only the reference is kept. The tap is called without the lock, which is taken again below.
    conn = find_live_conn_by_transport(transport, user_data).unlock();
    if (!conn) return trace_skip(Skip::kConnNotFound);
    // Zero means that the media type has no codec here. Refusing it after the lookup lets the log
    // line name the connection.
    if (codec == 0) return trace_skip(Skip::kCodecUnsupported);

    // Comes before the output lookup, so the tap also gets the frames of streams that have no
    // output.
    notify_conn_received_media_frame(*conn, {header.stream_id, codec, header.timestamp, payload, header.length});
    // The connection was unlocked during the tap and may have been destroyed since, so it is
    // tested again.
    const LockedConn locked(conn);
    if (!locked) return trace_skip(Skip::kConnDestroyed);
    pts_us = conn->received_times.presentation_time_us(conn->transport_generation, header.stream_id, header.timestamp);
    const OutputRef output = conn->bindings.of(medium).lookup(header.stream_id);
    return output ? output : trace_skip(Skip::kOutputMissing);
  }

  // Returns a null pointer so that find_output() can log and give up in one statement. Throttles
  // are separate per medium and reason, so a frequent reason does not use up the count of a rare
  // one: a video frame without an output ticks throttles[1][4] and logs "video_output_missing".
  // With tracing off nothing is ticked.
  std::nullptr_t trace_skip(Skip reason) const {
    static LogThrottle throttles[2][std::size(kSkipNames)];
    const auto count = trace ? throttles[static_cast<int>(medium)][static_cast<int>(reason)].tick() : std::nullopt;
    if (count) {
      kLog.warn("[downlink_trace] skip reason=%s_%s count=%llu conn=%p stream_id=%u",
                medium == Medium::kAudio ? "audio" : "video", kSkipNames[static_cast<int>(reason)], *count, conn.get(),
                header.stream_id);
    }
    return nullptr;
  }

  const Medium medium;
  // Refers into the transport's frame, so a Route must not outlive the callback.
  const QavraTransportFrameHeader& header;
  // Read once, so that all the lines about one frame agree.
  const bool trace = is_media_trace_enabled();
  const std::int64_t start_us = monotonic_time_us();
  ConnRef conn;
  std::int64_t pts_us = 0;  ///< The header's time, once the connection is found.
};

// True means only that no error occurred. An output detached meanwhile also reports success,
// without a downlink, which is why submit() looks again.
bool ensure_audio_downlink(const Route& route, Output& output) {
  const uint8_t stream_id = route.header.stream_id;
  if (route.trace) {
    kLog.info("[conn_audio_frame] ensure_downlink_start begin conn=%p output=%p stream=%u len=%u", route.conn.get(),
              &output, stream_id, route.header.length);
  }
  const std::int64_t start_us = monotonic_time_us();
  const QavraError error = output.ensure_downlink_started();
  // With tracing off, a start of 4999 us stays silent and one of 5000 us is logged.
  if (const ull elapsed_us = microseconds_since(start_us); route.trace || elapsed_us >= kSlowUs) {
    kLog.info("[conn_audio_frame] ensure_downlink_start done conn=%p output=%p stream=%u error=%d elapsed_us=%llu",
              route.conn.get(), &output, stream_id, error, elapsed_us);
  }
  if (error)
    kLog.error("[conn_audio_frame] downlink_start_failed conn=%p output=%p error=%d", route.conn.get(), &output, error);
  return !error;
}

void submit(const Route& route, QavraAudioOutput& output, const QavraAudioEncodedFrame& frame) {
  // One trace serves the audio frames of every connection and stream.
  static constinit PtsTrace pts_trace;
  const QavraTransportFrameHeader& header = route.header;
  // Every frame is noted, even with tracing off; tracing decides only whether the line is written.
  if (const auto line = pts_trace.note(frame.pts_us); line && route.trace) {
    kLog.info("[downlink_audio_pts] frame=%llu stream=%u ts_ms=%u pts_us=%lld delta_us=%lld bytes=%u", line->frame,
              header.stream_id, header.timestamp, ll{frame.pts_us}, line->delta_us, header.length);
  }
  // The reference keeps the downlink alive through the submit, even if a detach takes it from the
  // output meanwhile.
  const auto downlink = output.retain_downlink();
  if (!downlink) return void(route.trace_skip(Skip::kDownlinkMissing));

  const std::int64_t start_us = monotonic_time_us();
  const QavraError error = qavra_media_downlink_audio_submit_frame(downlink.get(), &frame);
  const ull submit_us = microseconds_since(start_us);
  // Counted from the Route's construction, so it includes the tap, the lookup and the start: 4500
  // us there and 600 us in the submit make 5100, which is logged.
  if (const ull callback_us = microseconds_since(route.start_us); route.trace || callback_us >= kSlowUs) {
    kLog.info(
        "[conn_audio_frame] submit done conn=%p output=%p stream=%u error=%d submit_elapsed_us=%llu "
        "callback_elapsed_us=%llu",
        route.conn.get(), &output, header.stream_id, error, submit_us, callback_us);
  }
  if (error) kLog.error("[conn_audio_frame] submit_failed output=%p error=%d", &output, error);
}

void submit(const Route& route, QavraVideoOutput& output, const QavraVideoEncodedFrame& frame) {
  static constinit PtsTrace pts_trace;
  const QavraTransportFrameHeader& header = route.header;
  if (const auto line = pts_trace.note(frame.pts_us); line && route.trace) {
    kLog.info(
        "[downlink_video_pts] frame=%llu stream=%u ts_ms=%u pts_us=%lld delta_us=%lld key=%d bytes=%u width=%u "
        "height=%u",
        line->frame, header.stream_id, header.timestamp, ll{frame.pts_us}, line->delta_us, frame.key_frame,
        header.length, frame.width, frame.height);
  }
  const auto downlink = output.retain_downlink();
  if (!downlink) return void(route.trace_skip(Skip::kDownlinkMissing));
  if (const QavraError error = qavra_media_downlink_video_submit_frame(downlink.get(), &frame)) {
    kLog.error("[conn_video_frame] submit_failed output=%p stream_id=%u error=%d", &output, header.stream_id, error);
  }
}

}  // namespace

void on_conn_audio_frame(QavraTransportConn* transport, const QavraTransportAudioFrame* frame, void* user_data) {
  static LogThrottle callbacks;
  const QavraTransportFrameHeader& header = frame->header;
  Route route(Medium::kAudio, header);
  if (const auto count = callbacks.tick(); count && route.trace) {
    kLog.info("[conn_audio_frame] callback count=%llu transport_conn=%p frame=%p payload=%p len=%u stream=%u media=%u",
              *count, transport, frame, frame->payload, header.length, header.stream_id, header.media_type);
  }

  const QavraMediaCodec codec = audio_codec_for_transport_media_type(header.media_type);
  const OutputRef output = route.find_output(transport, user_data, frame->payload, codec);
  // The start precedes the parsing, so a frame with a bad header still leaves the downlink
  // running.
  if (!output || !ensure_audio_downlink(route, *output)) return;
  // The cast relies on the connection's audio map holding audio outputs only.
  if (const auto parsed = parse_audio_frame_header(*frame, codec, route.pts_us))
    return submit(route, static_cast<QavraAudioOutput&>(*output), *parsed);
  route.trace_skip(Skip::kHeaderParseFailed);
}

void on_conn_video_frame(QavraTransportConn* transport, const QavraTransportVideoFrame* frame, void* user_data) {
  static LogThrottle callbacks;
  const QavraTransportFrameHeader& header = frame->header;
  Route route(Medium::kVideo, header);
  if (const auto count = callbacks.tick(); count && route.trace) {
    kLog.info(
        "[conn_video_frame] callback count=%llu transport_conn=%p frame=%p payload=%p len=%u stream=%u media=%u key=%d",
        *count, transport, frame, frame->payload, header.length, header.stream_id, header.media_type,
        header.flags & QAVRA_TRANSPORT_VIDEO_FLAG_KEY_FRAME);
  }

  const QavraMediaCodec codec = video_codec_for_transport_media_type(header.media_type);
  const OutputRef output = route.find_output(transport, user_data, frame->payload, codec);
  if (!output) return;
  // Called for each frame, but returns at once when a downlink is already running.
  if (const QavraError error = output->ensure_downlink_started()) {
    return kLog.error("[conn_video_frame] downlink_start_failed conn=%p output=%p stream_id=%u error=%d",
                      route.conn.get(), output.get(), header.stream_id, error);
  }
  submit(route, static_cast<QavraVideoOutput&>(*output), parse_video_frame_header(*frame, codec, route.pts_us));
}

}  // namespace qavra::facade
