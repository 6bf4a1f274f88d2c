/*
 * Wraps one GLib timeout source at a time, where after and every differ in the value that fire
 * returns, which tells GLib to remove the source or keep it.
 */
#include "common/timer.h"

#include <utility>

namespace qavra::rtc {
namespace {

template <gboolean Repeat>
gboolean fire(void* action) {
  (*static_cast<Timer::Action*>(action))();
  return Repeat;
}

}  // namespace

void Timer::after(std::chrono::milliseconds delay, Action action) {
  start(delay, fire<G_SOURCE_REMOVE>, std::move(action));
}

void Timer::every(std::chrono::milliseconds period, Action action) {
  start(period, fire<G_SOURCE_CONTINUE>, std::move(action));
}

void Timer::stop() {
  // A one-shot source that has fired is already destroyed but still referenced here; destroying it
  // again does nothing, and the unref lets it go.
  if (GSource* source = std::exchange(source_, nullptr)) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void Timer::start(std::chrono::milliseconds interval, GSourceFunc fire, Action action) {
  stop();
  source_ = g_timeout_source_new(static_cast<guint>(interval.count()));
  // GLib owns the action and keeps it for as long as it runs.
  g_source_set_callback(source_, fire, new Action(std::move(action)),
                        [](void* owned) { delete static_cast<Action*>(owned); });
  g_source_attach(source_, g_main_context_get_thread_default());
}

}  // namespace qavra::rtc
