/*
 * Counts media objects in the runtime and takes each down once.
 */
#include "facade/media/media_object.h"

namespace qavra::facade {

QavraError MediaObject::enter_runtime() {
  const std::lock_guard lock(g_runtime.mutex);
  if (!g_runtime.initialized) return QAVRA_ERROR_NOT_INITIALIZED;
  ++g_runtime.live_media_objects;
  return QAVRA_ERROR_OK;
}

void MediaObject::destroy() {
  if (destroyed_.exchange(true)) return;
  shut_down();
  // Waits after the shut-down, with no mutex held that a running callback might need.
  callbacks_.close_and_wait();

  const std::lock_guard lock(g_runtime.mutex);
  if (g_runtime.live_media_objects > 0) --g_runtime.live_media_objects;
}

}  // namespace qavra::facade
