/*
 * Takes an input through start, stop and shut-down, holding the mutex only to change or copy state
 * and never while calling the uplink, the bindings or the observer. A start brings the uplink up
 * before it opens the send gates.
 */
#include "facade/media/input.h"

#include <algorithm>

#include "facade/media/bindings.h"

namespace qavra::facade {

QavraError Input::start() {
  std::unique_lock lock(mutex);
  const bool was_started = std::exchange(started, true);
  lock.unlock();

  if (!was_started) {
    send_clock().forget(placement);
    if (const QavraError error = exception_barrier([this] { return ensure_uplink_started(); })) {
      report_start_failure(error);
      return error;
    }
    for (const Binding& binding : bindings_if_started()) begin_sending(*this, binding.conn, binding.stream_id);
  }
  update_state(QAVRA_INPUT_STATE_STARTED);
  return QAVRA_ERROR_OK;
}

void Input::stop() {
  std::unique_lock lock(mutex);
  // Cleared before the uplink is stopped, so that ensure_uplink_started() does not create another
  // afterwards.
  started = false;
  lock.unlock();
  stop_uplink();
  update_state(QAVRA_INPUT_STATE_STOPPED);
}

std::vector<Input::Binding> Input::bindings_if_started() {
  const std::lock_guard lock(mutex);
  return started ? bindings : std::vector<Binding>{};
}

void Input::shut_down() {
  // Closed first, so that the detaching and stopping below no longer reach the observer.
  callbacks_.close();
  std::unique_lock lock(mutex);
  started = false;
  lock.unlock();
  detach_input_from_all(*this);
  stop_uplink();
}

void Input::update_state(QavraInputState state) {
  std::unique_lock lock(mutex);
  const QavraInputState previous = std::exchange(state_, state);
  lock.unlock();
  // Repeating a state, as a second start() does, makes no callback.
  if (previous == state) return;
  kLog.info("[%s_state_update] done input=%p prev_state=%d new_state=%d has_observer=%d", name, this, previous, state,
            has_state_observer());
  call_on_state(state);
}

void Input::report_start_failure(QavraError error) {
  std::unique_lock lock(mutex);
  // Lets a later start() try again instead of taking the input for running.
  started = false;
  lock.unlock();
  update_state(QAVRA_INPUT_STATE_FAILED);

  std::string message = std::string(name) + " start failed";
  std::ranges::replace(message, '_', ' ');
  if (!call_on_error(error, message.c_str())) {
    kLog.warn("[%s_error_notify] skipped reason=owned_message_alloc_failed input=%p error=%d", name, this, error);
  }
}

}  // namespace qavra::facade
