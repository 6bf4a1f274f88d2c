/*
 * The public calls that create, configure, run, reset and destroy a processor. Each call on an
 * existing processor turns the handle into a shared reference, checks its arguments and then does
 * its work under the processor's mutex, which it releases before logging. The reference keeps the
 * object alive for the whole call even if another thread destroys the handle meanwhile.
 * Destruction has a strict order: end the handle, empty the echo reference slot, then wait for
 * pushes already under way.
 */
#include <utility>

#include "audio/processor/echo_reference.h"
#include "audio/processor/processor.h"
#include "foundation/exception_barrier.h"
#include "foundation/live_handles.h"

using namespace qavra;
using namespace qavra::audio;
using namespace qavra::audio::processor;

namespace {

QavraError fail(const char* event, const char* reason, QavraError error) {
  kLog.error("[%s] failed reason=%s", event, reason);
  return error;
}

void log_config(const char* event, const QavraAudioProcessorConfig* config) {
  if (!config) return;
  kLog.info("[%s] input sample_rate=%u aec_mode=%d agc_level=%d ans_level=%d", event, config->sample_rate,
            config->aec_mode, config->agc_level, config->ans_level);
}

// Only the rate is checked. Levels pass as they are, and the instance treats unknown ones as its
// default: an ans_level of 7 turns on moderate noise suppression.
bool is_valid(const QavraAudioProcessorConfig* config) {
  return config && qavra_audio_is_supported_sample_rate_hz(config->sample_rate);
}

// No lock is taken, because no other thread can know the processor before it is published. If the
// instance cannot be made, `out` keeps the null that the caller put there.
QavraError create(const QavraAudioProcessorConfig& config, QavraAudioProcessor*& out) {
  auto created = make_handle<QavraAudioProcessor>();
  created->config = config;
  created->apm = Apm::create(config);
  if (!created->apm) {
    return fail("processor_create", "apm_create_null", QAVRA_ERROR_AUDIO_PROCESSING_INITIALIZATION_FAILED);
  }
  out = publish(std::move(created));
  kLog.info("[processor_create] done processor=%p result=%d", out, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError set_config(QavraAudioProcessor& self, const QavraAudioProcessorConfig& config) {
  std::unique_lock lock(self.mutex);
  if (!self.apm) {
    lock.unlock();
    return fail("processor_set_config", "state_invalid", QAVRA_ERROR_AUDIO_PROCESSING_STATE_INVALID);
  }
  // std::exchange stores the new configuration and gives back the old one, so this compares the
  // old rate with the new. The answer is only for the log; the instance makes its own comparison.
  const bool rate_changed = std::exchange(self.config, config).sample_rate != config.sample_rate;
  self.apm->configure(config);
  lock.unlock();
  kLog.info("[processor_set_config] done processor=%p sample_rate_changed=%d result=%d", &self, rate_changed,
            QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

QavraError process(QavraAudioProcessor& self, const QavraAudioPcmFrame& in, QavraAudioPcmFrame& out) {
  // The length comes from the input frame. Of the output, only the buffer is used, whose size the
  // caller has already checked.
  const std::span<int16_t> processed(out.data, in.samples_per_channel);
  std::unique_lock lock(self.mutex);
  const bool usable = self.apm != nullptr;
  const uint32_t rate = self.config.sample_rate;
  const bool same_rate = in.format.sample_rate_hz == rate;
  // Skipped processing also leaves 0 here, so the result means something only after the two checks
  // below have passed.
  const int result = usable && same_rate ? self.apm->process_capture(samples_of(in), processed) : 0;
  lock.unlock();

  if (!usable) return fail("processor_process", "state_invalid", QAVRA_ERROR_AUDIO_PROCESSING_STATE_INVALID);
  if (!same_rate) {
    kLog.error("[processor_process] failed reason=sample_rate_mismatch input=%u processor=%u", in.format.sample_rate_hz,
               rate);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  if (result != 0) {
    kLog.error("[processor_process] failed reason=process_stream result=%d sample_rate=%u", result, rate);
    return QAVRA_ERROR_AUDIO_PROCESSING_PROCESS_FAILED;
  }
  // The output's description is written on success alone. After a failure its samples may still be
  // partly overwritten, as blocks are stored one by one.
  out = make_pcm_frame(in.format, processed, in.pts_us);
  return QAVRA_ERROR_OK;
}

QavraError reset(QavraAudioProcessor& self) {
  std::unique_lock lock(self.mutex);
  // The new instance starts with nothing learnt. If none can be made, the old one is gone too:
  // processing and configuring then report an invalid state, until another reset succeeds with the
  // configuration kept here.
  self.apm = Apm::create(self.config);
  const bool created = self.apm != nullptr;
  lock.unlock();
  if (!created) return fail("processor_reset", "apm_recreate_null", QAVRA_ERROR_AUDIO_PROCESSING_INITIALIZATION_FAILED);
  kLog.info("[processor_reset] done processor=%p result=%d", &self, QAVRA_ERROR_OK);
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError qavra_audio_processor_create(const QavraAudioProcessorConfig* config, QavraAudioProcessor** out_processor) {
  kLog.info("[processor_create] start config=%p out_processor=%p", config, out_processor);
  log_config("processor_create", config);
  // Cleared before any check, so that a failed create leaves a null handle.
  if (out_processor) *out_processor = nullptr;
  if (!is_valid(config) || !out_processor) {
    return fail("processor_create", "invalid_config_or_out_processor", QAVRA_ERROR_INVALID_ARGUMENT);
  }
  return exception_barrier([&] { return create(*config, *out_processor); });
}

namespace {

/// The processor of a live handle, or null after saying why a call cannot have one.
std::shared_ptr<QavraAudioProcessor> find(const char* event, QavraAudioProcessor* handle, QavraError& error) {
  // `error` is written only when there is no processor, so callers read it only then.
  std::shared_ptr<QavraAudioProcessor> processor = live_handle(handle);
  if (!processor) error = fail(event, handle ? "processor_destroyed" : "processor_null", stale_handle(handle));
  return processor;
}

}  // namespace

void qavra_audio_processor_destroy(QavraAudioProcessor* handle) {
  if (!handle) return kLog.warn("[processor_destroy] skipped reason=processor_null");
  kLog.info("[processor_destroy] start processor=%p", handle);
  // A second destroy of the same handle gets nothing here and stops at the next line. This
  // reference keeps the object alive through the steps that follow.
  const std::shared_ptr<QavraAudioProcessor> processor = end_live_handle(handle);
  if (!processor) return kLog.warn("[processor_destroy] skipped reason=processor_destroyed processor=%p", handle);
  // Must come before the wait: while the slot still names this processor, the speaker can find it
  // and begin another push.
  qavra_audio_processor_internal_clear_active(handle);
  // The speaker's path holds a plain pointer and no shared reference, so this wait is what keeps
  // the object in place until its pushes end.
  processor->reference_pushes.close_and_wait();
  kLog.info("[processor_destroy] done");
}

QavraError qavra_audio_processor_set_config(QavraAudioProcessor* handle, const QavraAudioProcessorConfig* config) {
  kLog.info("[processor_set_config] start processor=%p config=%p", handle, config);
  log_config("processor_set_config", config);
  QavraError error = QAVRA_ERROR_OK;
  const auto processor = find("processor_set_config", handle, error);
  if (!processor) return error;
  if (!is_valid(config)) {
    return fail("processor_set_config", "invalid_argument", QAVRA_ERROR_INVALID_ARGUMENT);
  }
  return exception_barrier([&] { return set_config(*processor, *config); });
}

QavraError qavra_audio_processor_process(QavraAudioProcessor* handle, const QavraAudioPcmFrame* in,
                                         QavraAudioPcmFrame* out) {
  QavraError error = QAVRA_ERROR_OK;
  const auto processor = find("processor_process", handle, error);
  if (!processor) return error;
  // size_bytes of the output is read as its capacity, which must hold at least as much as the
  // input has.
  if (!is_mono_frame(in) || !out || !out->data || out->size_bytes < in->size_bytes) {
    return fail("processor_process", "invalid_argument", QAVRA_ERROR_INVALID_ARGUMENT);
  }
  if (!check_whole_blocks("processor_process", *in)) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] { return process(*processor, *in, *out); });
}

// Only the inner instance is replaced, so the handle stays valid and an active processor keeps its
// slot.
QavraError qavra_audio_processor_reset(QavraAudioProcessor* handle) {
  kLog.info("[processor_reset] start processor=%p", handle);
  QavraError error = QAVRA_ERROR_OK;
  const auto processor = find("processor_reset", handle, error);
  if (!processor) return error;
  return exception_barrier([&] { return reset(*processor); });
}
