/*
 * Each thread's pins form a list, newest first, while the object keeps one count for all threads.
 * A waiter counts its own pins in its list, then sleeps until the object's count has fallen to
 * that number.
 */
#include "foundation/in_flight.h"

#include <utility>

namespace qavra {
namespace {

thread_local const InFlight::Pin* innermost_pin = nullptr;

}  // namespace

InFlight::Pin::Pin(InFlight* owner) : owner_(owner), outer_(innermost_pin) { innermost_pin = this; }

InFlight::Pin::~Pin() {
  // Empty pins are linked too, so this comes before the owner check. Pins must end in reverse
  // order.
  innermost_pin = outer_;
  if (!owner_) return;
  // Notified under the lock, because the waiter may free the owner as soon as it sees the count.
  const std::lock_guard lock(owner_->mutex_);
  --owner_->count_;
  owner_->left_.notify_all();
}

InFlight::Pin InFlight::enter() {
  const std::lock_guard lock(mutex_);
  if (closed_) return Pin(nullptr);
  ++count_;
  return Pin(this);
}

bool InFlight::close() {
  const std::lock_guard lock(mutex_);
  return !std::exchange(closed_, true);
}

void InFlight::reopen() {
  const std::lock_guard lock(mutex_);
  closed_ = false;
}

void InFlight::wait_for_others() {
  std::unique_lock lock(mutex_);
  // A blocked thread's own pins cannot change: with three pins counted and one its own, it wakes
  // at one.
  left_.wait(lock, [this, own = pins_of_this_thread()] { return count_ == own; });
}

bool InFlight::wait_for_others(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return left_.wait_for(lock, timeout, [this, own = pins_of_this_thread()] { return count_ == own; });
}

std::size_t InFlight::count() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

std::size_t InFlight::pins_of_this_thread() const {
  std::size_t own = 0;
  for (const Pin* pin = innermost_pin; pin; pin = pin->outer_) own += pin->owner_ == this;
  return own;
}

}  // namespace qavra
