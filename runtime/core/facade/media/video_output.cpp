#include "facade/media/video_output.h"

#include "facade/media/audio_output.h"

using namespace qavra::facade;

QavraError QavraVideoOutput::set_options(const QavraVideoOutputOptions& options) {
  const QavraVideoDecoderPreference preference = options.decoder_preference;
  if (preference > QAVRA_VIDEO_DECODER_PREFERENCE_HARDWARE) {
    kLog.error("[video_output_set_options] failed reason=invalid_decoder_preference output=%p preference=%d", this,
               preference);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const std::lock_guard lock(mutex);
  if (conn) {
    kLog.warn("[video_output_set_options] failed reason=already_bound output=%p conn=%p stream_id=%u preference=%d",
              this, conn.get(), stream, preference);
    return QAVRA_ERROR_ALREADY_BOUND;
  }
  options_ = options;
  debug_ = {.decoder_preference = preference};
  kLog.info("[video_output_set_options] done output=%p preference=%d", this, preference);
  return QAVRA_ERROR_OK;
}

// The view

QavraError QavraVideoOutput::attach_view(QavraVideoVout* vout) {
  kLog.info("[video_output_attach_view] start output=%p vout=%p", this, vout);
  if (!vout) return detach_view();

  std::unique_lock lock(mutex);
  const QavraConn* const bound = conn.get();
  if (preview_owner_) {
    kLog.error(
        "[video_output_attach_view] failed reason=preview_active output=%p bound_conn=%p preview_owner=%p vout=%p",
        this, bound, preview_owner_->handle(), vout);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  const QavraVideoVout* const previous = std::exchange(view_, vout);
  const auto downlink = downlink_;
  lock.unlock();
  if (previous == vout) {
    kLog.info("[video_output_attach_view] skipped reason=same_vout output=%p vout=%p", this, vout);
    return QAVRA_ERROR_OK;
  }

  stop_former_downlink();
  if (downlink) {
    if (const QavraError error = qavra_media_downlink_video_set_vout(downlink.get(), vout)) {
      kLog.warn("[video_output_attach_view] bind_downlink_vout_failed output=%p downlink=%p vout=%p error=%d", this,
                downlink.get(), vout, error);
      return error;
    }
    kLog.info("[video_output_attach_view] bind_downlink_vout_done output=%p downlink=%p vout=%p", this, downlink.get(),
              vout);
  } else if (bound) {
    kLog.info("[video_output_attach_view] skipped reason=downlink_missing output=%p vout=%p bound_conn=%p", this, vout,
              bound);
  }
  kLog.info("[video_output_attach_view] done output=%p previous_vout=%p vout=%p bound_conn=%p preview_owner=%p", this,
            previous, vout, bound, static_cast<void*>(nullptr));
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoOutput::detach_view() {
  std::unique_lock lock(mutex);
  if (!std::exchange(view_, nullptr)) return QAVRA_ERROR_OK;
  const QavraConn* const bound = conn.get();
  const auto downlink = downlink_;
  const auto preview_owner = preview_owner_;
  lock.unlock();

  stop_former_downlink();
  if (downlink) {
    if (const QavraError error = qavra_media_downlink_video_set_vout(downlink.get(), nullptr)) {
      kLog.warn("[video_output_detach_view] clear_downlink_vout_failed output=%p downlink=%p error=%d", this,
                downlink.get(), error);
      return error;
    }
    kLog.info("[video_output_detach_view] clear_downlink_vout_done output=%p downlink=%p", this, downlink.get());
  } else if (bound) {
    kLog.info("[video_output_detach_view] skipped reason=downlink_missing output=%p bound_conn=%p", this, bound);
  }
  if (preview_owner) preview_owner->drop_preview_view(*this);
  return QAVRA_ERROR_OK;
}

// As a preview

QavraError QavraVideoOutput::claim_for_preview(const std::shared_ptr<PreviewOwner>& input, QavraVideoVout*& out_vout) {
  const std::lock_guard lock(mutex);
  if (conn) {
    kLog.warn("[video_input_attach_preview] failed reason=output_bound_to_conn input=%p output=%p bound_conn=%p",
              input->handle(), this, conn.get());
    return QAVRA_ERROR_IN_USE;
  }
  if (!view_) {
    kLog.warn("[video_input_attach_preview] failed reason=output_vout_missing input=%p output=%p", input->handle(),
              this);
    return QAVRA_ERROR_NOT_BOUND;
  }
  if (preview_owner_ && preview_owner_ != input) {
    kLog.warn("[video_input_attach_preview] failed reason=preview_owned_by_other input=%p output=%p preview_owner=%p",
              input->handle(), this, preview_owner_->handle());
    return QAVRA_ERROR_VIDEO_PREVIEW_IN_USE;
  }
  preview_owner_ = input;
  out_vout = view_;
  return QAVRA_ERROR_OK;
}

void QavraVideoOutput::release_from_preview() {
  const std::lock_guard lock(mutex);
  preview_owner_.reset();
}

void QavraVideoOutput::shut_down() {
  std::unique_lock lock(mutex);
  const auto preview_owner = preview_owner_;
  lock.unlock();
  if (preview_owner) preview_owner->drop_preview(*this);
  Output::shut_down();
}

bool QavraVideoOutput::is_in_use_locked() const { return DownlinkOutput::is_in_use_locked() || preview_owner_; }

// On a connection

QavraError QavraVideoOutput::check_attachable_locked(const QavraConn& to, uint8_t stream_id) {
  if (!preview_owner_) return QAVRA_ERROR_OK;
  kLog.warn("[video_output_attach] failed reason=preview_active output=%p conn=%p stream_id=%u preview_owner=%p", this,
            &to, stream_id, preview_owner_->handle());
  return QAVRA_ERROR_VIDEO_PREVIEW_IN_USE;
}

void QavraVideoOutput::bind_locked(ConnRef to, uint8_t stream_id) {
  DownlinkOutput::bind_locked(std::move(to), stream_id);
  debug_.decoder_preference = options_.decoder_preference;
  pinned_generation_.reset();
  pinned_ = {};
}

void QavraVideoOutput::warm_up(const ConnRef& to) {
  maybe_pin_video_output_conn_metrics(*to);
  Output::warm_up(to);
}

void QavraVideoOutput::maybe_pin_video_output_conn_metrics(QavraConn& from) {
  std::unique_lock conn_lock(from.state_mutex);
  const std::uint64_t generation = from.connect_generation;
  const QavraConnMetricsSnapshot metrics = from.metrics;
  conn_lock.unlock();

  const std::lock_guard lock(mutex);
  if (!metrics.attempted || conn.get() != &from) return;
  if (std::exchange(pinned_generation_, generation) != generation || !pinned_.connected) pinned_ = metrics;
}

QavraError QavraVideoOutput::configure_locked(QavraMediaDownlinkVideo* downlink) {
  static constexpr QavraMediaDownlinkVideoObserver kVideoDownlinkObserver{on_downlink_state_changed,
                                                                          on_video_downlink_output_size_changed};
  const QavraMediaDownlinkVideoOptions options{options_.decoder_preference};
  DownlinkOutput* const self = this;
  if (const QavraError error = qavra_media_downlink_video_set_options(downlink, &options)) return error;
  if (const QavraError error = qavra_media_downlink_video_set_observer(downlink, &kVideoDownlinkObserver, self))
    return error;
  return qavra_media_downlink_video_set_vout(downlink, view_);
}

void QavraVideoOutput::on_downlink_started(QavraMediaDownlinkVideo* downlink) {
  std::unique_lock lock(mutex);
  const ConnRef bound = conn;
  const uint8_t stream_id = stream;
  const bool has_view = view_ != nullptr;
  lock.unlock();

  follow_audio(downlink, bound, stream_id);
  if (!has_view)
    kLog.info("[ensure_video_downlink_started] started_without_vout output=%p conn=%p stream_id=%u", this, bound.get(),
              stream_id);
}

void QavraVideoOutput::follow_audio(QavraMediaDownlinkVideo* downlink, const ConnRef& from, uint8_t stream_id) {
  const auto audio_output = std::static_pointer_cast<QavraAudioOutput>(partner_of(from, stream_id, Medium::kAudio));
  if (const QavraError error = audio_output ? audio_output->ensure_downlink_started() : QAVRA_ERROR_OK) {
    kLog.warn("[ensure_video_downlink_started] audio_downlink_unavailable output=%p conn=%p error=%d", this, from.get(),
              error);
  }

  const auto audio = audio_output ? audio_output->retain_downlink() : nullptr;
  if (!audio) {
    kLog.warn("[ensure_video_downlink_started] follow_audio_missing output=%p conn=%p", this, from.get());
  } else {
    bind_clock(downlink, audio.get(), from, "ensure_video_downlink_started");
  }
}

// The audio's downlink of a stream may end and another begin while its video plays: each new one is followed.
void QavraVideoOutput::follow_started_audio(QavraMediaDownlinkAudio* audio, const ConnRef& from) {
  if (const auto downlink = retain_downlink()) bind_clock(downlink.get(), audio, from, "ensure_audio_downlink_started");
}

void QavraVideoOutput::bind_clock(QavraMediaDownlinkVideo* downlink, QavraMediaDownlinkAudio* audio,
                                  const ConnRef& from, const char* event) {
  if (const QavraError error = qavra_media_downlink_video_follow_audio(downlink, audio)) {
    kLog.warn("[%s] follow_audio_failed output=%p conn=%p error=%d", event, this, from.get(), error);
  } else {
    kLog.info("[%s] follow_audio_bound output=%p conn=%p", event, this, from.get());
  }
}

void QavraVideoOutput::on_video_downlink_output_size_changed(QavraMediaDownlinkVideo*, uint32_t width, uint32_t height,
                                                             void* output) {
  share(static_cast<QavraVideoOutput*>(static_cast<DownlinkOutput*>(output)))
      ->notify(&QavraVideoOutputObserver::on_output_size, width, height);
}

bool QavraVideoOutput::is_strict_failure(QavraError error) const {
  switch (error) {
    case QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE:
    case QAVRA_ERROR_VIDEO_DECODER_CODEC_UNSUPPORTED:
    case QAVRA_ERROR_VIDEO_DECODER_BACKEND_UNAVAILABLE:
    case QAVRA_ERROR_VIDEO_DECODER_INITIALIZATION_FAILED:
    case QAVRA_ERROR_VIDEO_DECODER_CONFIGURATION_FAILED:
    case QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE:
    case QAVRA_ERROR_VIDEO_OUTPUT_RENDER_FAILED: return true;
    default:
      return error >= QAVRA_ERROR_VIDEO_DECODER_STATE_INVALID &&
             error <= QAVRA_ERROR_VIDEO_DECODER_OUTPUT_RELEASE_FAILED;
  }
}

// Snapshots

QavraError QavraVideoOutput::get_metrics_snapshot(QavraVideoOutputMetricsSnapshot* out) {
  if (!out) return QAVRA_ERROR_INVALID_ARGUMENT;
  QavraMediaDownlinkVideoMetricsSnapshot metrics{};
  if (const QavraError error = read_metrics(metrics)) return error;

  const std::lock_guard lock(mutex);
  *out = {
      .conn_attempted = pinned_.attempted,
      .conn_connected = pinned_.connected,
      .startup_input = metrics.startup_input,
      .startup_decoded = metrics.startup_decoded,
      .startup_rendered = metrics.startup_rendered,
      .connect_started_ms = pinned_.connect_started_ms,
      .connected_at_ms = pinned_.connected_at_ms,
      .first_input_monotonic_ms = metrics.first_input_monotonic_ms,
      .first_decoded_monotonic_ms = metrics.first_decoded_monotonic_ms,
      .first_rendered_monotonic_ms = metrics.first_rendered_monotonic_ms,
      .stutter = metrics.stutter,
      .pending_undecoded_ms = metrics.pending_undecoded_ms,
      .pending_decoded_ms = metrics.pending_decoded_ms,
      .input_bitrate_kbps = metrics.input_bitrate_kbps,
      .input_fps = metrics.input_fps,
      .decoded_fps = metrics.decoded_fps,
      .render_fps = metrics.render_fps,
      .rate_window_duration_ms = metrics.rate_window_duration_ms,
      .local_latency = metrics.local_latency,
  };
  return QAVRA_ERROR_OK;
}

QavraError QavraVideoOutput::get_debug_snapshot(QavraVideoOutputDebugSnapshot* out) {
  return out ? read_debug(*out) : QAVRA_ERROR_INVALID_ARGUMENT;
}
