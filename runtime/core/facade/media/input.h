#pragma once

#include <qavra/input.h>

#include <vector>

#include "facade/media/media_object.h"
#include "facade/media/send_clock.h"

namespace qavra::facade {

/// The four kinds of input, less what they send and how they come by it.
class Input : public MediaObject {
 public:
  static constexpr char kRole[] = "input";

  struct Binding {
    ConnRef conn;
    uint8_t stream_id;
  };

  Input(InputKind input_kind, const char* kind_name)
      : MediaObject(kind_name, input_kind < InputKind::kVideo ? Medium::kAudio : Medium::kVideo), kind(input_kind) {}

  QavraError start();
  void stop();

  /// For the two video kinds. The arguments are for the log.
  virtual void request_key_frame(const QavraConn& /*conn*/, uint8_t /*stream_id*/) {}

  /// Where a frame may go: nowhere while the input is stopped.
  std::vector<Binding> bindings_if_started();

  const InputKind kind;

  // Guarded by the mutex.
  bool started = false;
  std::vector<Binding> bindings;  ///< One per connection.

  /// Of an encoded input's times since it started; the send clock's mutex guards it.
  SendClock::Placement placement;

 protected:
  void shut_down() override;

  virtual QavraError ensure_uplink_started() { return QAVRA_ERROR_OK; }
  virtual void stop_uplink() {}

 private:
  void update_state(QavraInputState state);
  void report_start_failure(QavraError error);

  QavraInputState state_ = QAVRA_INPUT_STATE_INITIAL;  // Guarded by the mutex.
};

/// An input whose frames pass through an uplink pipeline, a new one for each start. `Api` names its functions.
template <typename Api>
class UplinkInput : public Input {
 public:
  using Input::Input;

 protected:
  using Uplink = typename Api::Uplink;

  /// Sets a new uplink up for its start. The mutex is held.
  virtual QavraError configure_locked(Uplink* uplink) = 0;

  /// Null while there is none.
  std::shared_ptr<Uplink> uplink() {
    const std::lock_guard lock(mutex);
    return uplink_;
  }

  bool is_running_locked() const { return started || uplink_; }

  QavraError ensure_uplink_started() override {
    std::unique_lock lock(mutex);
    if (!started || uplink_) return QAVRA_ERROR_OK;
    Uplink* created = nullptr;
    if (const QavraError error = Api::create(&created)) {
      kLog.error("[ensure_%s_uplink_started] failed reason=create_uplink error=%d created_uplink=%p input=%p", route(),
                 error, created, this);
      return error;
    }
    const std::shared_ptr<Uplink> fresh(created, Api::destroy);
    if (const QavraError error = Api::set_pts_source(created, send_clock().timeline())) return error;
    if (const QavraError error = configure_locked(created)) return error;

    // Stored before it starts, so that a change made meanwhile, such as to the preview, finds it.
    uplink_ = fresh;
    lock.unlock();
    const QavraError error = Api::start(created);
    lock.lock();
    if (error && uplink_ == fresh) uplink_.reset();
    const bool kept = uplink_ == fresh;
    lock.unlock();
    if (!kept) Api::stop(created);
    return error;
  }

  void stop_uplink() override {
    std::unique_lock lock(mutex);
    const std::shared_ptr<Uplink> old = std::exchange(uplink_, nullptr);
    if (old) former_uplink_ = old;
    lock.unlock();
    stop_former_uplink();
  }

  /// Another thread may be stopping it already. Stopping it once more waits for that, unless this thread is inside one
  /// of the uplink's callbacks, for which the other is waiting.
  void stop_former_uplink() {
    std::unique_lock lock(mutex);
    const std::shared_ptr<Uplink> old = former_uplink_.lock();
    lock.unlock();
    if (!old) return;
    Api::clear_observer(old.get());
    Api::clear_sink(old.get());
    Api::stop(old.get());
  }

 private:
  const char* route() const {
    return kind == InputKind::kAudio ? "audio" : kind == InputKind::kVideo ? "video" : "video_encoded";
  }

  // Guarded by the mutex.
  std::shared_ptr<Uplink> uplink_;
  std::weak_ptr<Uplink> former_uplink_;
};

}  // namespace qavra::facade
