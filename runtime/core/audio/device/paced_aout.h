#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/device/device.h"
#include "foundation/in_flight.h"

namespace qavra::audio {

/// The state of a playout device that has no hardware to set its pace. A worker pulls one buffer per period from the
/// render callback, applies the volume and hands the block to the subclass.
///
/// Lock order: `lifecycle_`, then the device mutex.
class PacedAout {
 public:
  explicit PacedAout(QavraAudioAout& aout) : aout_(aout) {}
  virtual ~PacedAout() = default;

  QavraError open(const QavraAudioIoConfig* config, QavraAudioAoutRenderCallback render, void* user_data);
  QavraError set_volume(uint32_t percent);
  QavraError pause(int pause_on);
  QavraError close();

  /// Closes the device, unless this thread is inside one of its callbacks.
  bool close_for_destroy();

 protected:
  /// Gets ready for an open, which fails with the result. No worker runs.
  virtual QavraError prepare(const QavraAudioIoConfig&) { return QAVRA_ERROR_OK; }
  /// Called with no lock held when an open could not start the worker.
  virtual void report_start_failure(QavraError) {}
  /// Takes a block on the worker, with no lock held. False ends the playout.
  virtual bool deliver(const QavraAudioPcmFrame& block) = 0;
  /// Undoes prepare() once the worker has ended, and gives the result of the close.
  virtual QavraError finish() { return QAVRA_ERROR_OK; }

  bool is_open() const;

  QavraAudioAout& aout_;

 private:
  QavraError start(const QavraAudioIoConfig& config, QavraAudioAoutRenderCallback render, void* user_data);
  QavraError stop();
  void run();
  bool play_block(uint32_t volume);

  InFlight callbacks_;  // The threads that may be inside the application's callbacks.

  std::mutex lifecycle_;  // Serialises open and close, and guards the worker's handle.
  std::thread worker_;
  std::vector<int16_t> block_;  // The worker's while it runs.

  // Guarded by the device mutex.
  std::condition_variable closed_;
  uint32_t volume_ = kFullVolume;
  bool paused_ = false;
};

/// Fills a slot of an operation table with a member function of the backend's state.
template <typename State, auto Method, typename... Arguments>
QavraError slot(QavraAudioAout* aout, Arguments... arguments) {
  State* const state = state_of<State>(aout);
  return state ? (state->*Method)(arguments...) : QAVRA_ERROR_INVALID_ARGUMENT;
}

template <typename State>
constexpr QavraAudioAoutBackendOps paced_aout_ops(void (*destroy)(QavraAudioAout*)) {
  return {.open = slot<State, &State::open>,
          .set_volume = slot<State, &State::set_volume>,
          .pause = slot<State, &State::pause>,
          .flush = slot<State, &State::flush>,
          .close = slot<State, &State::close>,
          .destroy = destroy};
}

}  // namespace qavra::audio
