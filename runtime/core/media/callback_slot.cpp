/*
 * Queues calls to a client and makes them with the mutex released. caller_ names the thread that
 * is inside the client and so acts as the turn: deliver gives up if it is taken, while flush and
 * call_now wait for it on returned_. All of them end in make_call, which takes the turn and gives
 * it back.
 */
#include "media/callback_slot.h"

#include <utility>

#include "foundation/ownership.h"

namespace qavra::media {

void CallbackSlot::set(const void* record, void* user_data) {
  std::unique_lock lock(mutex_);
  client_ = {record, user_data};
  if (!entered_by_another_thread()) return;
  // Waits for one call to return, not for the slot to fall idle: the delivering thread may go
  // straight on to the new client, and idleness might never be seen.
  returned_.wait(lock, [this, seen = calls_returned_] { return calls_returned_ != seen; });
}

const void* CallbackSlot::record() const {
  const std::lock_guard lock(mutex_);
  return client_.record;
}

bool CallbackSlot::entered_by_this_thread() const {
  const std::lock_guard lock(mutex_);
  return caller_ == std::this_thread::get_id();
}

void CallbackSlot::post(Call call) {
  const std::lock_guard lock(mutex_);
  if (client_.record) posted_.push_back(std::move(call));
}

void CallbackSlot::deliver() {
  std::unique_lock lock(mutex_);
  if (caller_ == std::thread::id{}) make_posted_calls(lock);
}

void CallbackSlot::flush() {
  std::unique_lock lock(mutex_);
  wait_for_turn(lock);
  make_posted_calls(lock);
}

void CallbackSlot::call_now(const Call& call) {
  std::unique_lock lock(mutex_);
  wait_for_turn(lock);
  make_call(lock, call);
}

void CallbackSlot::wait_for_turn(std::unique_lock<std::mutex>& lock) {
  returned_.wait(lock, [this] { return !entered_by_another_thread(); });
}

void CallbackSlot::make_posted_calls(std::unique_lock<std::mutex>& lock) {
  while (!posted_.empty()) {
    const Call call = std::move(posted_.front());
    // Taken off the queue before the call, so that a flush from inside the callback does not make
    // it again.
    posted_.pop_front();
    make_call(lock, call);
  }
}

void CallbackSlot::make_call(std::unique_lock<std::mutex>& lock, const Call& call) {
  // Copied because set may replace client_ once the lock is released.
  const Client client = client_;
  if (!client.record) return;
  const bool nested = std::exchange(caller_, std::this_thread::get_id()) != std::thread::id{};
  lock.unlock();
  const ScopeExit leave([&] {
    lock.lock();
    // The outer call on this thread still holds the turn, and gives it back when it returns
    // itself.
    if (nested) return;
    caller_ = {};
    ++calls_returned_;
    returned_.notify_all();
  });
  call(client);
}

bool CallbackSlot::entered_by_another_thread() const {
  return caller_ != std::thread::id{} && caller_ != std::this_thread::get_id();
}

}  // namespace qavra::media
