/*
 * Sends an encoded frame to the streams that its input is bound to. fan_out builds one header,
 * then checks each binding under its connection's lock and sends after releasing it. On the way,
 * it feeds a summary for each kind of input, and the send overloads trace presentation times for
 * the log.
 */
#include "facade/media/uplink_routing.h"

#include "facade/media/input.h"
#include "facade/media/media_types.h"
#include "facade/media/pts_trace.h"
#include "foundation/clock.h"
#include "foundation/summary_window.h"

namespace qavra::facade {
namespace {

/// Logs, every two seconds, what the inputs of one kind have sent and what their gates have held back.
class UplinkSummary {
 public:
  constexpr explicit UplinkSummary(const char* route) : route_(route) {}

  // A key frame of 900 bytes at a closed gate adds 1 and 900 to the gate_closed counters and
  // nothing to key_frames. The log line is written after the unlock, so other senders do not wait
  // for it; its last stream and time are those of the frame that made it due.
  void count(const Input::Binding& binding, bool sent, std::uint64_t bytes, bool key_frame, ll pts_us) {
    const std::uint64_t now_ms = runtime_monotonic_time_ms();
    std::unique_lock lock(mutex_);
    Counters& counters = window_.at(now_ms);
    (sent ? counters.sent_frames : counters.gate_closed_frames) += 1;
    (sent ? counters.sent_bytes : counters.gate_closed_bytes) += bytes;
    counters.key_frames += sent && key_frame;
    const auto summary = window_.take_if_due(now_ms);
    lock.unlock();

    if (!summary) return;
    kLog.info(
        "[uplink_submit_summary] route=%s conn=%p interval_ms=%llu sent_frames=%llu sent_bytes=%llu "
        "gate_closed_frames=%llu "
        "gate_closed_bytes=%llu key_frames=%llu last_stream=%llu last_pts_us=%lld",
        route_, binding.conn.get(), ull{summary->elapsed_ms}, summary->sent_frames, summary->sent_bytes,
        summary->gate_closed_frames, summary->gate_closed_bytes, summary->key_frames, ull{binding.stream_id}, pts_us);
  }

 private:
  struct Counters {
    ull sent_frames, sent_bytes, gate_closed_frames, gate_closed_bytes, key_frames;
  };

  const char* const route_;
  std::mutex mutex_;  // Guards window_.
  SummaryWindow<Counters> window_{2000};
};

// The kind's numeric value is the index, so the array must follow the order of InputKind and grow
// with it. The first kind has no summary, and callers must expect null.
UplinkSummary* summary_of(InputKind kind) {
  static constinit UplinkSummary audio_encoded("audio_encoded"), video("video"),
      video_encoded("video_platform_encoded");
  UplinkSummary* const summaries[] = {nullptr, &audio_encoded, &video, &video_encoded};
  return summaries[static_cast<int>(kind)];
}

// One trace serves all audio streams and connections. A frame that goes to two streams is noted
// twice, so the second delta is 0.
QavraError send(QavraTransportConn* transport, const QavraTransportFrameHeader& header,
                const QavraAudioEncodedFrame& frame) {
  static constinit PtsTrace trace;
  if (const auto line = trace.note(frame.pts_us)) {
    kLog.info("[uplink_audio_pts] frame=%llu stream=%u pts_us=%lld delta_us=%lld bytes=%zu", line->frame,
              header.stream_id, ll{frame.pts_us}, line->delta_us, frame.size);
  }
  const QavraTransportAudioFrame record{header, frame.data};
  return qavra_transport_send_audio_frame(transport, &record);
}

QavraError send(QavraTransportConn* transport, const QavraTransportFrameHeader& header,
                const QavraVideoEncodedFrame& frame) {
  static constinit PtsTrace trace;
  if (const auto line = trace.note(frame.pts_us)) {
    kLog.info("[uplink_video_pts] frame=%llu stream=%u pts_us=%lld delta_us=%lld key=%d bytes=%zu", line->frame,
              header.stream_id, ll{frame.pts_us}, line->delta_us, frame.key_frame, frame.size);
  }
  const QavraTransportVideoFrame record{header, frame.data};
  return qavra_transport_send_video_frame(transport, &record);
}

template <typename Frame>
QavraError fan_out(Input& input, const Frame& frame, bool key_frame) {
  // The header's length has 32 bits: a size of 2^32 + 10 would otherwise go out as 10.
  if (!frame.data || frame.size == 0 || frame.size > UINT32_MAX) return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraTransportFrameHeader header = transport_header_for(frame);
  UplinkSummary* const summary = summary_of(input.kind);

  QavraError first_error = QAVRA_ERROR_OK;
  for (const Input::Binding& binding : input.bindings_if_started()) {
    LockedConn conn(binding.conn);
    // The binding may have ended or its stream passed to another input since the list was taken,
    // so the connection must still name this very input.
    if (!conn || conn->bindings.of(input.kind).lookup(binding.stream_id).get() != &input) continue;
    // The reference keeps the transport alive after the unlock, so a slow send does not hold up
    // the connection. Null stands for a closed gate, and the frame is counted as held back.
    const TransportRef transport = conn->send_gate(input.medium).test(binding.stream_id) ? conn->transport : nullptr;
    conn.unlock();

    if (summary) summary->count(binding, transport != nullptr, frame.size, key_frame, frame.pts_us);
    if (!transport) continue;
    header.stream_id = binding.stream_id;
    const QavraError error = send(transport.get(), header, frame);
    // One failure does not stop the rest: if the second of three bindings fails, the third still
    // gets the frame, and the second's error is returned. With no bindings the result is OK.
    if (!first_error) first_error = error;
  }
  return first_error;
}

}  // namespace

// Audio has no key frames to report, so it passes false and that counter stays at 0.
QavraError send_to_bindings(Input& input, const QavraAudioEncodedFrame& frame) { return fan_out(input, frame, false); }
QavraError send_to_bindings(Input& input, const QavraVideoEncodedFrame& frame) {
  return fan_out(input, frame, frame.key_frame);
}

}  // namespace qavra::facade
