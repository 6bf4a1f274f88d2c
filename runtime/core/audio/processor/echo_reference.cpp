/*
 * Passes the sound being played to an echo canceller, either to a named processor or to whichever
 * one holds the process-wide slot. The slot's path looks the holder up under the slot's mutex,
 * pins it, releases the mutex and then joins the direct path, which checks the frame and feeds the
 * instance under the processor's own mutex. Successful pushes are logged as periodic counts,
 * failures mostly as lines of their own.
 */
#include "audio/processor/echo_reference.h"

#include "audio/processor/processor.h"
#include "foundation/clock.h"
#include "foundation/ownership.h"
#include "foundation/summary_window.h"

using namespace qavra;
using namespace qavra::audio;
using namespace qavra::audio::processor;

namespace {

constexpr uint64_t kSummaryPeriodMs = 2000;

/// Counts pushes, and logs the counts now and then in place of a line for each.
class PushSummary {
 public:
  explicit PushSummary(const char* name) : name_(name) {}

  void count(const QavraAudioProcessor* processor, ReferenceResult result) {
    std::unique_lock lock(mutex_);
    const uint64_t now_ms = runtime_monotonic_time_ms();
    Counters& counters = window_.at(now_ms);
    ++counters.calls;
    if (result != kReferenceOk) ++counters.errors;
    // The summary is taken under the lock but logged after it is released, so that logging does
    // not hold up other pushing threads.
    const auto summary = window_.take_if_due(now_ms);
    lock.unlock();
    if (!summary) return;
    kLog.info("[%s] summary processor=%p interval_ms=%llu calls=%llu errors=%llu last_result=%d", name_, processor,
              ull{summary->elapsed_ms}, summary->calls, summary->errors, result);
  }

 private:
  struct Counters {
    ull calls;
    ull errors;
  };

  const char* const name_;
  std::mutex mutex_;  // A leaf: guards the window.
  SummaryWindow<Counters> window_{kSummaryPeriodMs};
};

struct Reference {
  std::mutex slot_mutex;  // Guards `active`. Taken before a processor's count of pushes.
  // Not owned. Destroying a processor has to clear this while the object still exists.
  QavraAudioProcessor* active = nullptr;

  // Counts only pushes that succeeded, including those that came through the slot. The second
  // summary counts slot pushes with any result, so one good slot push raises both.
  PushSummary pushes{"processor_push_render_frame"};
  PushSummary active_pushes{"processor_push_active_render_frame"};
};

Reference& reference() { return immortal<Reference>(); }

// Whether there is an instance, and its rate, are copied under the lock, since a reset or a new
// configuration may change them once it is released for logging. A frame at 8000 Hz for a
// processor at 16000 Hz is the caller's mistake and gives kReferenceInvalid; a processor without
// an instance gives kReferenceFailed.
ReferenceResult push(QavraAudioProcessor& self, const QavraAudioPcmFrame& frame) {
  std::unique_lock lock(self.mutex);
  const bool usable = self.apm != nullptr;
  const uint32_t rate = self.config.sample_rate;
  if (!usable || frame.format.sample_rate_hz != rate) {
    lock.unlock();
    kLog.error("[processor_push_render_frame] failed reason=%s frame_sample_rate=%u processor_sample_rate=%u",
               usable ? "sample_rate_mismatch" : "not_initialized", frame.format.sample_rate_hz, rate);
    return usable ? kReferenceInvalid : kReferenceFailed;
  }
  const int result = self.apm->process_render(samples_of(frame));
  lock.unlock();
  if (result == 0) return kReferenceOk;
  kLog.error("[processor_push_render_frame] failed reason=process_reverse_stream result=%d", result);
  return kReferenceFailed;
}

}  // namespace

ReferenceResult qavra_audio_processor_internal_set_active(QavraAudioProcessor* processor) {
  kLog.info("[processor_set_active] start processor=%p", processor);
  if (!processor) return kReferenceInvalid;
  std::unique_lock lock(reference().slot_mutex);
  // The first processor keeps the slot until it is cleared. Setting the holder again succeeds,
  // while a different processor is turned away.
  if (!reference().active) reference().active = processor;
  const bool taken = reference().active == processor;
  lock.unlock();
  if (!taken) {
    kLog.warn("[processor_set_active] rejected reason=already_active");
    return kReferenceUnavailable;
  }
  kLog.info("[processor_set_active] done processor=%p result=%d", processor, kReferenceOk);
  return kReferenceOk;
}

ReferenceResult qavra_audio_processor_internal_clear_active(QavraAudioProcessor* processor) {
  kLog.info("[processor_clear_active] start processor=%p", processor);
  if (!processor) return kReferenceInvalid;
  {
    const std::lock_guard lock(reference().slot_mutex);
    // The comparison keeps a processor that never got the slot from evicting the one that did.
    // Either way the result is kReferenceOk.
    if (reference().active == processor) reference().active = nullptr;
  }
  kLog.info("[processor_clear_active] done processor=%p result=%d", processor, kReferenceOk);
  return kReferenceOk;
}

ReferenceResult qavra_audio_processor_internal_push_render_frame(QavraAudioProcessor* processor,
                                                                 const QavraAudioPcmFrame* frame) {
  if (!processor || !is_mono_frame(frame)) {
    kLog.error("[processor_push_render_frame] failed reason=invalid_argument processor=%p frame=%p", processor, frame);
    return kReferenceInvalid;
  }
  // Has to follow the validity check above, because it reads the frame's format and divides by the
  // block length derived from it.
  if (!check_whole_blocks("processor_push_render_frame", *frame)) return kReferenceInvalid;
  const ReferenceResult result = push(*processor, *frame);
  if (result == kReferenceOk) reference().pushes.count(processor, result);
  return result;
}

ReferenceResult qavra_audio_processor_internal_push_active_render_frame(const QavraAudioPcmFrame* frame) {
  // Held until the pin is taken. If it were released between reading the pointer and entering, a
  // destroy could clear the slot, find nobody to wait for and free the processor.
  std::unique_lock slot(reference().slot_mutex);
  QavraAudioProcessor* const active = reference().active;
  if (!active) return kReferenceUnavailable;
  const auto pin = active->reference_pushes.enter();  // Destroy empties the slot and then waits for this.
  // Released before the sound is processed, so that setting or clearing the slot need not wait for
  // a push.
  slot.unlock();
  if (!pin) {
    kLog.warn("[processor_push_active_render_frame] rejected reason=dispatch_shutdown active_processor=%p", active);
    return kReferenceUnavailable;
  }
  // The frame has not been looked at yet; this call validates it.
  const ReferenceResult result = qavra_audio_processor_internal_push_render_frame(active, frame);
  reference().active_pushes.count(active, result);
  return result;
}
