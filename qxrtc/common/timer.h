#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace qavra::rtc {

/// A timer on the calling thread's GLib context. Its action may stop, restart or destroy it.
class Timer {
 public:
  using Action = std::function<void()>;

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  void after(std::chrono::milliseconds delay, Action action);
  void every(std::chrono::milliseconds period, Action action);
  void stop();

 private:
  void start(std::chrono::milliseconds interval, GSourceFunc fire, Action action);

  GSource* source_ = nullptr;
};

}  // namespace qavra::rtc
