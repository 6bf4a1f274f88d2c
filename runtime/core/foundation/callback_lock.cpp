#include "foundation/callback_lock.h"

namespace qavra {
namespace {

thread_local unsigned callback_depth = 0;

}  // namespace

bool inside_callback() { return callback_depth != 0; }

CallbackScope::CallbackScope() { ++callback_depth; }
CallbackScope::~CallbackScope() { --callback_depth; }

void CallbackLock::lock() {
  std::unique_lock lock(mutex_);
  if (owner_ != std::this_thread::get_id()) {
    released_.wait(lock, [this, ticket = next_ticket_++] { return now_serving_ == ticket; });
    owner_ = std::this_thread::get_id();
  }
  ++depth_;
  ++callback_depth;
}

void CallbackLock::unlock() {
  const std::lock_guard lock(mutex_);
  --callback_depth;
  if (--depth_ != 0) return;
  owner_ = {};
  ++now_serving_;
  released_.notify_all();
}

void CallbackLock::wait_for_callbacks() {
  if (inside_callback()) return;
  lock();
  unlock();
}

}  // namespace qavra
