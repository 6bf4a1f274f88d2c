/*
 * Decides what one device buffer plays and updates the track's records to match. Each step first
 * tells the latency controller how much sound waits, then either holds for a reserve or plays.
 * Playing takes samples from the current block and then from the decoded queue, and may leave out
 * a stretch to catch up. Afterwards the step notes success or starvation, moves the clock that
 * video follows, and checks whether an ended stream has been played out. All of it works on the
 * track's shared run state, so the track mutex must stay held throughout.
 */
#include <algorithm>
#include <utility>

#include "foundation/clock.h"
#include "media/downlink/audio/render.h"

namespace qavra::media {
namespace {

using Result = DownlinkAudioRenderStepResult;
using Run = DownlinkAudioTrack::Run;

constexpr Logger kLog{"downlink_audio_render"};

/// Playout begins, and resumes after running dry, only with this many device buffers in hand.
constexpr size_t kStartHoldBuffers = 4;

bool is_passthrough(const DownlinkAudioTrack& track) {
  return track.packet_buffer.mode() == DownlinkPacketBufferMode::kPassthrough;
}

// Interleaved samples, seen through a view into the current block. The view dies when that block
// is reset or replaced.
std::span<const int16_t> unplayed_samples(const Run& run) {
  if (!run.current_block) return {};
  return std::span(run.current_block->samples).subspan(run.current_block_played);
}

/// Tells the latency controller how much waits, and returns that. Packets whose length is not known before decoding
/// (all but G.711 and PCM) are measured by their times.
int64_t publish_backlog(DownlinkAudioTrack& track, int64_t now_us) {
  // Runs before playing, so that the catch-up decision rests on fresh figures, and again after it,
  // so that the controller sees what is left. While the start hold lasts, only the first of these
  // happens.
  const Run& run = track.run;
  DownlinkAudioMetricsState& metrics = track.metrics;
  metrics.pending_undecoded_us = track.packet_buffer.carried_duration_us();
  metrics.pending_decoded_us = run.decoded.carried_duration_us();
  metrics.in_flight_us = audio::duration_us(*run.opened_format, unplayed_samples(run).size());
  // The larger measure wins: with 0 us carried, 300 ms buffered by packet times, 60 ms decoded and
  // 5 ms left in the current block, the backlog is 365 ms.
  const int64_t undecoded_us = std::max(metrics.pending_undecoded_us, track.packet_buffer.buffered_duration_us());
  const int64_t backlog_us = undecoded_us + metrics.pending_decoded_us + metrics.in_flight_us;
  downlink_latency_controller_update(track.latency_controller,
                                     {.packet_audio_depth = track.packet_buffer.size(),
                                      .packet_audio_duration_us = metrics.pending_undecoded_us,
                                      .audio_decoded_depth = run.decoded.size(),
                                      .audio_decoded_duration_us = metrics.pending_decoded_us,
                                      .audio_render_pending_duration_us = metrics.in_flight_us,
                                      .effective_local_delay_us = backlog_us,
                                      .decode_throttled = run.decoded.full()},
                                     now_us);
  return backlog_us;
}

/// Lifts the start hold if it has done its work. The end of the stream overrides it, since nothing more will come.
bool must_hold(DownlinkAudioTrack& track) {
  Run& run = track.run;
  const QavraAudioFormat& format = *run.opened_format;
  // Counted per channel, as the block length is, so the interleaved rest of the current block is
  // divided by the channels.
  const size_t available = run.decoded.buffered_samples() + unplayed_samples(run).size() / format.channels;
  // With 480-sample blocks the hold lifts at 1920 samples per channel. Once lifted it stays so
  // until note_starved sets it again, even if the reserve shrinks. Passthrough does not wait at
  // all.
  if (is_passthrough(track) || available >= kStartHoldBuffers * qavra_audio_block_samples_for_format(&format)) {
    run.start_hold_active = false;
  }
  return run.start_hold_active && !track.pipeline.drain.eos_signalled;
}

void trim_to_newest_block(DownlinkAudioTrack& track) {
  DownlinkAudioDecodedQueue& decoded = track.run.decoded;
  // A block that has begun to play is finished first, so nothing is dropped while one is current.
  if (track.run.current_block || decoded.size() < 2) return;
  ull blocks = 0;
  ull samples = 0;
  ll first_pts_us = 0;
  ll last_pts_us = 0;
  // Keeps the newest block only: of three queued, the first two are dropped and counted for the
  // log.
  while (decoded.size() > 1) {
    const DownlinkAudioDecodedBlock block = *decoded.pop();
    if (blocks++ == 0) first_pts_us = block.pts_us;
    last_pts_us = block.pts_us;
    samples += block.samples.size();
  }
  kLog.info(
      "[audio_no_buffer_trim] event=audio_no_buffer_trim downlink_id=%llu dropped_blocks=%llu dropped_samples=%llu "
      "first_dropped_pts_us=%lld last_dropped_pts_us=%lld decoded_depth_after=%zu reason=no_buffer_postdecode_trim",
      ull{track.latency_controller.downlink_id}, blocks, samples, first_pts_us, last_pts_us, decoded.size());
}

/// Copies from the current block to the unfilled part of the buffer. Every block has the format that the device was
/// opened in: the decode worker lets no other through.
void downlink_audio_render_pull(DownlinkAudioTrack& track, std::span<int16_t> buffer, Result& result) {
  // Needs a current block and room in the buffer. It copies the smaller of the two lengths, so a
  // block may span several buffers and a buffer several blocks.
  Run& run = track.run;
  const DownlinkAudioDecodedBlock& block = *run.current_block;
  const auto source = unplayed_samples(run);
  const auto target = buffer.subspan(result.rendered_samples);
  const size_t count = std::min(source.size(), target.size());

  const int64_t copy_start_us = monotonic_time_us();
  std::copy_n(source.begin(), count, target.begin());
  // At least 1 us after the start, so that the measured copy never has a length of zero, even if
  // the clock did not tick.
  const int64_t copy_end_us = std::max(monotonic_time_us(), copy_start_us + 1);
  downlink_local_latency_metrics_note_sample(track.metrics.latency, copy_end_us,
                                             {block.trace, copy_start_us, copy_end_us});

  // A buffer may begin inside a block that an earlier one began to play.
  const int64_t from_us = block.pts_us + audio::duration_us(block.format, run.current_block_played);
  if (result.rendered_samples == 0) result.start_pts_us = from_us;
  result.rendered_samples += count;
  run.current_block_played += count;
  result.end_pts_us = block.pts_us + audio::duration_us(block.format, run.current_block_played);
  result.end_arrived_us = block.trace.ingress_us;
  // An empty block is dropped here too, since 0 equals 0, so the loop in fill cannot get stuck on
  // it.
  if (count == source.size()) run.current_block.reset();
}

void fill(DownlinkAudioTrack& track, std::span<int16_t> buffer, Result& result) {
  Run& run = track.run;
  // Ends with a full buffer or with the queue dry. In the second case rendered_samples tells how
  // far it got.
  while (result.rendered_samples < buffer.size()) {
    if (!run.current_block) {
      run.current_block = run.decoded.pop();
      run.current_block_played = 0;
      if (!run.current_block) return;
    }
    downlink_audio_render_pull(track, buffer, result);
  }
}

/// Plays the buffer with a stretch of the backlog left out, while the controller asks for speed and a seam that will
/// not be heard can be found. The clock then moves on by all that was taken, so that video which follows catches up
/// too.
bool fill_catching_up(DownlinkAudioTrack& track, std::span<int16_t> buffer, Result& result, int64_t backlog_us) {
  // Until the fill call further down, samples are only looked at and not taken. Each return of
  // false therefore leaves the queue as it was, and play can fall back to the plain fill.
  static LogThrottle throttle;
  // Once the stream has ended, nothing more is to come that its end could be late for.
  if (track.pipeline.drain.eos_signalled) return false;
  Run& run = track.run;
  const QavraAudioFormat& format = *run.opened_format;
  const uint32_t channels = format.channels;
  const size_t frames = buffer.size() / channels;
  const DownlinkLatencyController& controller = track.latency_controller;
  const DownlinkAudioCutLimits limits(format.sample_rate_hz);
  // The most frames that may be left out this time. 0 means no cut now.
  const size_t longest = run.catch_up.allowance(controller.speed_factor(), backlog_us, controller.water_mark_us, frames,
                                                format.sample_rate_hz);
  if (longest == 0 || (frames + longest) * channels > run.catch_up_source.size()) return false;

  const std::span<int16_t> source = std::span(run.catch_up_source).first((frames + longest) * channels);
  const auto unplayed = unplayed_samples(run);
  const size_t from_current = std::min(unplayed.size(), source.size());
  // Lines up the sound to come in a scratch buffer: first the rest of the current block, then a
  // peek into the queue. Unless all of frames + longest is there, no cut is tried.
  std::copy_n(unplayed.begin(), from_current, source.begin());
  if (from_current + run.decoded.peek(source.subspan(from_current)) < source.size()) return false;
  const std::optional<DownlinkAudioCut> cut =
      find_audio_cut(source, channels, frames, limits, longest, run.largest_step);
  if (!cut) return false;

  // Takes the samples for real, including those that will not be heard. For 480 stereo frames and
  // a cut of 96 this is 1152 samples, spliced down to the 960 that the device asked for.
  const std::span<int16_t> taken = source.first((frames + cut->length) * channels);
  fill(track, taken, result);
  splice_audio_cut(taken, channels, *cut, limits.fade, buffer);
  // fill counted everything it took, but only one buffer's worth was rendered. The end time is
  // left as fill set it, past the cut.
  result.rendered_samples = buffer.size();
  run.catch_up.note_cut(cut->length);
  if (const auto count = throttle.tick()) {
    kLog.info("[audio_catch_up] cut downlink_id=%llu cut_us=%lld backlog_us=%lld water_mark_us=%lld count=%llu",
              ull{controller.downlink_id}, ll{audio::duration_us(format, cut->length * channels)}, ll{backlog_us},
              ll{controller.water_mark_us}, *count);
  }
  return true;
}

void note_rendered(DownlinkAudioTrack& track, Result& result, int64_t now_us) {
  downlink_audio_stutter_accumulator_note_success(track.metrics.stutter, now_us);
  downlink_rate_window_note_render(track.metrics.rate, now_us);
  downlink_latency_controller_note_render_success(track.latency_controller);
  result.became_rendering = downlink_render_state_on_render_success(track.render_state, now_us);
  track.run.underflow_active = false;
  track.run.last_error = QAVRA_ERROR_OK;
}

void note_starved(DownlinkAudioTrack& track, Result& result, int64_t now_us) {
  Run& run = track.run;
  ++run.underflow_count;
  run.underflow_active = true;
  downlink_latency_controller_note_underflow(track.latency_controller);
  // The hold can still be set here only when the end of the stream has overridden it. Such a gap
  // is not noted as missing output.
  if (!run.start_hold_active) {
    downlink_local_latency_metrics_note_unavailable(track.metrics.latency, now_us, DownlinkLocalLatencyStage::kOutput);
  }
  // The hold comes back only when the track is truly dry and more may come. After the end of the
  // stream it would wait for a reserve that cannot build up.
  if (track.pipeline.drain.eos_signalled || run.current_block || !run.decoded.empty()) return;
  run.start_hold_active = result.hold_active = true;
  downlink_render_state_mark_buffering(track.render_state);
}

bool note_drain_progress(DownlinkAudioTrack& track) {
  const Run& run = track.run;
  DownlinkDrainState& drain = track.pipeline.drain;
  // Decoding is judged first, then playout. A stream is played out only when packets, decoder,
  // queue and current block are all empty.
  downlink_worker_note_decode_progress(drain, track.packet_buffer.empty() && !run.decoder_holds_sound);
  const bool drained = downlink_worker_note_eos_render_progress(drain, run.decoded.empty() && !run.current_block);
  if (drained) track.clock->note_drained();
  return drained;
}

void play(DownlinkAudioTrack& track, std::span<int16_t> buffer, Result& result, int64_t backlog_us, int64_t now_us) {
  Run& run = track.run;
  // Trimming comes before any samples are taken, so that passthrough plays from the newest block.
  if (is_passthrough(track)) trim_to_newest_block(track);
  if (!fill_catching_up(track, buffer, result, backlog_us)) fill(track, buffer, result);
  const uint32_t channels = run.opened_format->channels;
  // Remembers the largest step heard so far in this run, which the search for a cut gets as its
  // measure.
  run.largest_step = std::max(run.largest_step, largest_audio_step(buffer.first(result.rendered_samples), channels));
  result.rendered_samples != 0 ? note_rendered(track, result, now_us) : note_starved(track, result, now_us);
  publish_backlog(track, now_us);
  // Skipped for an empty buffer, which has no end time. It must come before note_drain_progress:
  // advance clears the drained mark, and would undo the one set for the last buffer.
  if (result.rendered_samples != 0) track.clock->advance(result.end_pts_us, result.end_arrived_us);

  if (!track.pipeline.drain.eos_signalled) {
    // If 240 of 960 mono samples at 48 kHz are missing, a gap of 5 ms is noted. A full buffer
    // gives a gap of 0.
    const int64_t missing_us = audio::duration_us(*track.run.opened_format, buffer.size() - result.rendered_samples);
    downlink_audio_stutter_accumulator_note_gap(track.metrics.stutter, now_us, now_us + missing_us);
  }
  // A stream that has been played out must not report buffering.
  if (note_drain_progress(track)) return;
  result.emit_buffering =
      downlink_render_state_should_emit_buffering(track.render_state, now_us, kBufferingThresholdUs);
}

}  // namespace

Result downlink_audio_render_step(DownlinkAudioTrack& track, std::span<int16_t> buffer, int64_t now_us) {
  const int64_t previous_us = std::exchange(track.run.last_callback_us, now_us);
  // The first callback has no earlier one to measure from, so its gap is 0.
  Result result{.render_gap_us = previous_us == 0 ? 0 : now_us - previous_us};
  const int64_t backlog_us = publish_backlog(track, now_us);
  result.hold_active = must_hold(track);
  if (!result.hold_active) play(track, buffer, result, backlog_us, now_us);
  // Read last, so that the depths are those left after playing.
  result.depths = track.depths_locked();
  return result;
}

}  // namespace qavra::media
