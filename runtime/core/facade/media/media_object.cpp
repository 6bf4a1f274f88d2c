#include "facade/media/media_object.h"

namespace qavra::facade {

QavraError MediaObject::enter_runtime() {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  ++g_runtime.live_media_objects;
  handle_reference_ = shared_from_this();
  return QAVRA_ERROR_OK;
}

void MediaObject::destroy() {
  shut_down();
  wait_for_teardowns();
  callbacks_.close_and_wait();

  const std::lock_guard lock(g_runtime.mutex);
  if (std::exchange(handle_reference_, nullptr)) --g_runtime.live_media_objects;
}

void MediaObject::wait_for_teardowns() {
  // From inside the observer, the teardown would be waiting for this very thread.
  if (!callbacks_.entered_by_this_thread()) teardowns_.wait_for_others();
}

}  // namespace qavra::facade
