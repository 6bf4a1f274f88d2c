#pragma once

#include <qavra/output.h>

#include <optional>

#include "facade/media/media_object.h"

namespace qavra::facade {

/// The two kinds of output, less their pipelines: the binding, and the state that the application sees.
class Output : public MediaObject {
 public:
  static constexpr char kRole[] = "output";

  using MediaObject::MediaObject;

  /// Why the output cannot be attached at present, if it cannot. The mutex is held.
  virtual QavraError check_attachable_locked(const QavraConn& /*conn*/, uint8_t /*stream_id*/) {
    return QAVRA_ERROR_OK;
  }

  /// Records the binding, and begins a new state and new metrics for it. The mutex is held.
  virtual void bind_locked(ConnRef to, uint8_t stream_id);

  /// Follows bind_locked, with no lock held: tells the observer, and gets the downlink ready for the first frame.
  virtual void warm_up(const ConnRef& to);

  /// Follows the clearing of `conn`, with no lock held: stops the downlink and tells the observer.
  void finish_unbinding();

  /// Returns once an unbound output no longer uses its device, even if another thread is still unbinding it.
  virtual void stop_downlink() = 0;

  /// Starts a downlink unless the output has one, or is not attached.
  virtual QavraError ensure_downlink_started() = 0;
  virtual void signal_downlink_eos() = 0;

  QavraError set_buffer_options(const QavraOutputBufferOptions* options);

  // Guarded by the mutex.
  ConnRef conn;
  uint8_t stream = 0;

 protected:
  /// "audio" or "video".
  const char* medium_name() const { return medium == Medium::kAudio ? "audio" : "video"; }

  void shut_down() override;
  virtual bool is_in_use_locked() const = 0;

  void notify_output_state();

  /// Turns what the downlink reports into the output's state.
  void on_downlink_state(QavraMediaDownlinkState state, QavraError error);
  /// Whether an error fails the output at once, where others first show as buffering.
  virtual bool is_strict_failure(QavraError error) const = 0;

  /// The name under which this output's stream is dumped.
  QavraError build_dump_prefix(std::string& out);
  QavraError refuse_dump(const char* action, bool bound) const;

  void log_buffer_options(const void* downlink) const;

  std::optional<QavraOutputBufferOptions> buffer_options_;  // Guarded by the mutex.

  /// The output of `medium` that plays the same stream of the same connection, if there is one. No lock is held.
  static OutputRef partner_of(const ConnRef& conn, uint8_t stream_id, Medium medium);

 private:
  void reset_state_locked();
  void update_state(QavraAudioOutputState state, QavraError error);
  void call_observer(QavraAudioOutputState state, QavraError error);

  // Guarded by the mutex.
  QavraAudioOutputState state_ = QAVRA_OUTPUT_STATE_IDLE;
  QavraError last_error_ = QAVRA_ERROR_OK;
  int failure_count_ = 0;
};

}  // namespace qavra::facade
