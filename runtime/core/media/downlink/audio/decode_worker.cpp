/*
 * Runs the decoding side of a track on one thread. Each round waits under the pipeline mutex for
 * work, takes a packet, then lets the mutex go while the packet is decoded, converted to the
 * device's format and put through the stream processor. The finished block goes into the decoded
 * queue under the mutex again, and posted state changes are delivered with it free. At the end of
 * the stream a round without a packet flushes what the processor still carries. The device is
 * opened on the way, by the first packet that needs it.
 */
#include "media/downlink/audio/decode_worker.h"

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "media/downlink/audio/format_converter.h"
#include "media/downlink/audio/open_aout.h"
#include "media/downlink/audio/packet_decoder.h"

namespace qavra::media {
namespace {

constexpr const Logger& kLog = kAudioDownlinkLog;

/// While the packet buffer refills, the decoder keeps just this many blocks ready.
constexpr size_t kBlocksWhileBuffering = 4;

// The track is shared and read or written under its pipeline mutex. The decoder, converter and
// processor belong to this object alone, so the slow work on them needs no lock.
class DecodeWorker {
 public:
  explicit DecodeWorker(DownlinkAudioTrack& track) : track_(track) {}

  void run() {
    std::unique_lock lock(track_.pipeline.mutex);
    // The mutex is held whenever the condition is tested and whenever the loop ends, so the drain
    // flag below is read under it too.
    while (wait_for_work(lock)) {
      std::optional<QavraMediaEncodedPacket> packet = take_packet_locked();
      lock.unlock();
      // No packet means that the wait was ended for the processor's remainder, or that the pop
      // gave nothing. Both lead to a flush.
      packet ? decode(*packet) : flush_processor();
      // Delivery comes after the unlock, so an observer that calls back into the downlink does not
      // meet a mutex that this thread holds.
      track_.observer.deliver();
      lock.lock();
    }
    if (track_.pipeline.drain.eos_drained) track_.clock->note_drained();
  }

 private:
  /// True when there is a packet to decode or, at the end of the stream, a last remainder to process.
  bool wait_for_work(std::unique_lock<std::mutex>& lock) {
    DownlinkWaitResult result = DownlinkWaitResult::kWaited;
    // Every pass works out the conditions afresh, since packets, blocks and the buffer's mode can
    // change while the mutex is released in the wait. A stopped track leaves the loop with
    // kWaited, which the return below turns into false.
    while (result == DownlinkWaitResult::kWaited && track_.running()) {
      track_.update_buffer_policy_locked(runtime_monotonic_time_ms());
      track_.run.decoder_holds_sound = processor_.carries_samples();
      // The remainder counts as work only after the end of the stream is signalled. Before that, a
      // later packet may still complete it.
      const bool must_flush = track_.pipeline.drain.eos_signalled && processor_.carries_samples();
      // The render has nothing left only when both the queue and the block it is playing are gone.
      // An empty queue alone may still leave part of a block to play.
      const bool render_idle = track_.run.decoded.empty() && !track_.run.current_block;
      result = downlink_track_pipeline_wait_for_decode_locked(lock, track_.pipeline, may_decode_locked(),
                                                              track_.packet_buffer.empty() && !must_flush, render_idle,
                                                              kWorkerWait);
    }
    return result == DownlinkWaitResult::kProceed;
  }

  // Holds the decoder back in two steps. With 3 blocks queued it may go on in any mode; with 4 to
  // 31 only when the packet buffer is not refilling; with 32 the queue is full and it must wait.
  // This check is what lets push go without a capacity test of its own.
  bool may_decode_locked() const {
    const DownlinkAudioDecodedQueue& decoded = track_.run.decoded;
    if (!decoded.full()) {
      return decoded.size() < kBlocksWhileBuffering ||
             track_.packet_buffer.mode() != DownlinkPacketBufferMode::kBuffering;
    }
    if (media_trace_enabled()) {
      const DownlinkAudioDepths depths = track_.depths_locked();
      kLog.debug(
          "[audio_decode_wait] reason=decoded_high_watermark ingress_depth=%zu decoded_depth=%zu ingress_us=%lld "
          "decoded_us=%lld",
          depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us);
    }
    return false;
  }

  std::optional<QavraMediaEncodedPacket> take_packet_locked() {
    // Set before the pop, under the same lock. From here until the block is queued, the sound is
    // in neither the packet buffer nor the decoded queue, and this flag is the only sign that more
    // is to come. The next wait sets it back to what the processor carries.
    track_.run.decoder_holds_sound = true;
    std::optional<QavraMediaEncodedPacket> packet = track_.pop_packet_locked(track_.metrics, monotonic_time_us());
    if (packet && media_trace_enabled()) {
      const DownlinkAudioDepths depths = track_.depths_locked();
      kLog.debug(
          "[audio_decode_pop] pts_us=%lld ingress_depth_after_pop=%zu decoded_depth=%zu ingress_us=%lld "
          "decoded_us=%lld bytes=%zu",
          ll{packet->pts_us}, depths.ingress, depths.decoded, depths.ingress_us, depths.decoded_us,
          packet->payload.size());
    }
    return packet;
  }

  // Each stage can end the packet early: a failed open, a failed decode or conversion, or a failed
  // processor each go to their own handler, and only a block that passed them all is queued.
  void decode(const QavraMediaEncodedPacket& packet) {
    const QavraAudioFormat& format = packet.audio_format;
    // A track that was stopped also gives no error here, so success does not prove that a device
    // is open. The opened format read further down settles that.
    if (const QavraError error = downlink_audio_ensure_aout_open(track_, format, processor_)) {
      return on_open_failed(packet, error);
    }
    std::optional<std::vector<int16_t>> samples = decoder_.decode(packet);
    if (!samples) return on_decode_failed(packet);
    if (media_trace_enabled()) {
      kLog.debug("[audio_decode_done] pts_us=%lld decoded_samples=%zu sample_rate=%u", ll{packet.pts_us},
                 samples->size(), format.sample_rate_hz);
    }
    const std::optional<QavraAudioFormat> device_format = opened_format();
    if (!device_format) return;  // Stopped meanwhile.
    samples = converter_.convert(std::move(*samples), format, *device_format);
    if (!samples) return on_decode_failed(packet);
    // The block carries the device's format, not the packet's, because its sample count and
    // duration must be worked out from the converted samples.
    DownlinkAudioDecodedBlock block{*device_format, packet.pts_us, packet.trace, std::move(*samples)};
    if (const QavraError error = processor_.process(block)) return on_processor_failed(block, error);
    enqueue(std::move(block));
  }

  // Copied under the mutex, as this is called while the worker holds no lock and the track can be
  // stopped from another thread.
  std::optional<QavraAudioFormat> opened_format() const {
    const std::lock_guard lock(track_.pipeline.mutex);
    return track_.run.opened_format;
  }

  void flush_processor() {
    DownlinkAudioDecodedBlock block;
    if (const QavraError error = processor_.flush(block)) return on_processor_failed(block, error);
    enqueue(std::move(block));
  }

  // Takes the mutex itself, so the caller must not hold it. A block that comes after a stop is
  // dropped.
  void enqueue(DownlinkAudioDecodedBlock block) {
    const std::lock_guard lock(track_.pipeline.mutex);
    if (!track_.running()) return;
    track_.packet_buffer.note_decoded_success();
    track_.run.last_error = QAVRA_ERROR_OK;
    // No samples is still a success, as the converter and the processor can hold sound back. It
    // clears the last error but queues nothing.
    if (block.samples.empty()) return;

    // Kept for the trace line, because the block is moved into the queue before that line is
    // written.
    const int64_t pts_us = block.pts_us;
    downlink_local_latency_trace_mark_output_ready(block.trace, monotonic_time_us());
    track_.run.decoded.push(std::move(block));
    track_.metrics.pending_decoded_us = track_.run.decoded.carried_duration_us();
    if (!media_trace_enabled()) return;
    const DownlinkAudioDepths depths = track_.depths_locked();
    kLog.debug("[audio_decode_enqueue] pts_us=%lld decoded_depth=%zu ingress_depth=%zu decoded_us=%lld ingress_us=%lld",
               ll{pts_us}, depths.decoded, depths.ingress, depths.decoded_us, depths.ingress_us);
  }

  void on_open_failed(const QavraMediaEncodedPacket& packet, QavraError error) {
    if (media_trace_enabled()) {
      kLog.warn("[audio_open_failed] pts_us=%lld error=%d sample_rate=%u", ll{packet.pts_us}, error,
                packet.audio_format.sample_rate_hz);
    }
    const std::lock_guard lock(track_.pipeline.mutex);
    // Only the packet buffer is told here. The open itself has already recorded the error and
    // posted the failed state.
    track_.packet_buffer.note_decode_failed();
  }

  void on_decode_failed(const QavraMediaEncodedPacket& packet) {
    if (media_trace_enabled()) {
      kLog.warn("[audio_decode_failed] codec=%d pts_us=%lld bytes=%zu", packet.codec, ll{packet.pts_us},
                packet.payload.size());
    }
    const std::lock_guard lock(track_.pipeline.mutex);
    // A failure that comes to light after a stop is neither counted as undecodable nor reported.
    if (!track_.running()) return;
    track_.metrics.note_undecodable(monotonic_time_us());
    fail_locked(QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED);
  }

  void on_processor_failed(const DownlinkAudioDecodedBlock& block, QavraError error) {
    if (media_trace_enabled()) {
      kLog.warn("[audio_decode_failed] stage=processor pts_us=%lld samples=%u", ll{block.pts_us},
                block.samples_per_channel());
    }
    const std::lock_guard lock(track_.pipeline.mutex);
    fail_locked(error);
  }

  // Needs the pipeline mutex held. The error stays in last_error until a later block gets through
  // enqueue, which sets it back to OK.
  void fail_locked(QavraError error) {
    track_.packet_buffer.note_decode_failed();
    track_.run.last_error = error;
    track_.fail_locked(error);
  }

  DownlinkAudioTrack& track_;
  DownlinkAudioPacketDecoder decoder_;
  DownlinkAudioFormatConverter converter_;
  DownlinkAudioStreamProcessor processor_;
};

}  // namespace

void run_downlink_audio_decode_worker(DownlinkAudioTrack& track) { DecodeWorker(track).run(); }

}  // namespace qavra::media
