/*
 * Brings the library up once and hands out the factory that connections and listeners depend on.
 * qxtrp_init has the loader fill the function table, starts the library through it and stores the
 * factory last. Other threads read that atomic pointer without the mutex, and a non-null value
 * tells them that the table is filled too. After a failure it stays null, so the next call starts
 * over.
 */
#include <mutex>

#include "engine/qxtrp/qxtrp_impl.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

struct Plugin {
  std::mutex init_mutex;                              // One initialisation at a time. Taken before the loader's mutex.
  std::atomic<webrtc_pc_factory*> factory = nullptr;  // Set when initialised, and never destroyed.
};

webrtc_pc_factory* start_library(size_t max_send_buffer) {
  if (rtc.webrtc_init(max_send_buffer) != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: Failed to initialize WebRTC\n");
    return nullptr;
  }
  if (rtc.webrtc_signal_init() != WEBRTC_OK) {
    qxtrp_log(kPluginError, "QXTRP: Failed to initialize signal\n");
    // Each failure undoes the steps before it, latest first, so that a retry begins from a stopped
    // library.
    rtc.webrtc_uninit();
    return nullptr;
  }
  // Puts signalling events on the thread that runs the peer connection callbacks; the connection's
  // fields have no lock and rely on that.
  rtc.webrtc_signal_set_callback_type(WEBRTC_SIGNAL_CALLBACK_ON_RTC_THREAD);
  webrtc_pc_factory* const factory = rtc.webrtc_create_pc_factory();
  if (!factory) {
    qxtrp_log(kPluginError, "QXTRP: Failed to create PeerConnectionFactory\n");
    rtc.webrtc_signal_uninit();
    rtc.webrtc_uninit();
  }
  return factory;
}

}  // namespace

void qxtrp_init(size_t max_send_buffer) {
  auto& plugin = immortal<Plugin>();
  const std::lock_guard lock(plugin.init_mutex);
  // Once initialised, a different max_send_buffer has no effect.
  if (plugin.factory) return;
  if (qxtrp_loader_init(nullptr) != 0) {
    qxtrp_log(kPluginError, "QXTRP: Failed to load WebRTC library: %s\n", qxtrp_loader_get_error().c_str());
    return;
  }
  plugin.factory = start_library(max_send_buffer);
  if (!plugin.factory) return;
  qxtrp_log(kPluginDetail, "QXTRP: WebRTC log capture enabled (severity: %d)\n", capture_library_log());
  qxtrp_log(kPluginMilestone, "QXTRP: Initialized successfully (buffer size: %zu)\n", max_send_buffer);
}

void qxtrp_set_log_level(int level) {
  store_plugin_log_level(level);
  qxtrp_log(kPluginMilestone, "QXTRP: Set log level to %d\n", level);
  // Before that, only the plug-in's own level is stored; qxtrp_init calls capture_library_log
  // itself once it has a factory.
  if (!plugin_initialised()) return;
  qxtrp_log(kPluginDetail, "QXTRP: Updated WebRTC log severity to %d\n", capture_library_log());
}

bool plugin_initialised() { return immortal<Plugin>().factory != nullptr; }

webrtc_pc_factory* require_factory() {
  webrtc_pc_factory* const factory = immortal<Plugin>().factory;
  if (!factory) qxtrp_log(kPluginError, "QXTRP: Not initialized\n");
  return factory;
}

}  // namespace qavra::engine
