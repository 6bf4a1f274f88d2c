#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qavra {

/// Counts the threads that are inside an object, so that whoever ends it can turn new ones away and wait for the rest.
///
///   const auto pin = device.in_flight.enter();
///   if (!pin) return QAVRA_ERROR_ALREADY_DESTROYED;
///
/// A wait never counts the waiting thread's own pins, so it cannot wait for itself from inside a callback. Where that
/// can happen, or where a wait may time out, a shared_ptr must keep the object alive until the last pin is gone.
class InFlight {
 public:
  /// One stay inside the object. It lives on the stack of the thread that entered.
  class [[nodiscard]] Pin {
   public:
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();

    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class InFlight;
    explicit Pin(InFlight* owner);

    InFlight* const owner_;
    const Pin* const outer_;  // The pin that this thread took before this one.
  };

  /// Gives an empty pin while closed.
  Pin enter();
  /// A pin of no object, as enter() gives while closed.
  static Pin none() { return Pin(nullptr); }

  /// False if it was closed already.
  bool close();
  void reopen();

  /// Waits until no other thread is inside.
  void wait_for_others();
  /// False if the time ran out first.
  bool wait_for_others(std::chrono::milliseconds timeout);

  void close_and_wait() {
    close();
    wait_for_others();
  }

  bool entered_by_this_thread() const { return pins_of_this_thread() != 0; }
  std::size_t count() const;

 private:
  std::size_t pins_of_this_thread() const;

  mutable std::mutex mutex_;  // A leaf: guards the fields below.
  std::condition_variable left_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace qavra
