#include "video/render_guard.h"

namespace qavra::video {

bool RenderGuard::begin(QavraVideoVout& vout) {
  std::unique_lock lock(vout.mutex);
  if (!is_held_by_this_thread()) {
    ++waiting_;
    changed_.wait(lock, [this] { return !is_held() || closing_ > 0; });
    --waiting_;
  }
  if (!vout.open || closing_ > 0) {
    changed_.notify_all();
    return false;
  }
  holder_ = std::this_thread::get_id();
  ++depth_;
  return true;
}

void RenderGuard::end(QavraVideoVout& vout) {
  const std::lock_guard lock(vout.mutex);
  --depth_;
  changed_.notify_all();  // Under the mutex: a destroy may free the guard as soon as that is released.
}

void RenderGuard::drain(std::unique_lock<std::mutex>& lock) {
  ++closing_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !is_held() && waiting_ == 0; });
  --closing_;
}

}  // namespace qavra::video
