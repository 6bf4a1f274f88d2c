#include <atomic>
#include <mutex>

#include "engine/cloud/connect_cache.h"
#include "engine/cloud/envelope.h"
#include "engine/cloud/service.h"
#include "engine/config.h"
#include "engine/connection.h"
#include "engine/engine.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/qxtrp/qxtrp_log.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

/// Engine log levels above this one reach into the plug-in.
constexpr int kPluginLevelOffset = 10;

/// The plug-in's lines go where the engine's go, with the engine's time stamp and tag.
[[gnu::format(printf, 1, 0)]] void log_plugin_line(const char* format, va_list arguments) {
  vLogf(kLogInfo, stderr, qaVRALogTag, format, arguments);
}

void close_listener(qxtrp_listener* listener) { qxtrp_close(listener, nullptr, nullptr); }
using Listener = Owned<qxtrp_listener, close_listener>;

struct Engine {
  std::mutex config_mutex;  // A leaf: guards cfg.
  EngineConfig cfg;
  std::mutex listener_mutex;  // Guards the listener, and is held while one is closed or opened.
  Listener listener;
  ConnectCache cache;
};

std::atomic<size_t> g_max_send_buffer = 0;  // 0 until QaVraInit.

/// Runs `action` on the configuration, under its mutex, and returns a copy of what that gives.
auto with_config(auto&& action) {
  auto& engine = immortal<Engine>();
  const std::lock_guard lock(engine.config_mutex);
  return action(engine.cfg);
}

EngineConfig current_config() {
  return with_config([](const EngineConfig& cfg) { return cfg; });
}

void report_event(int event, const void* data = nullptr, size_t length = 0) {
  const QAVRACALLBACKS* const callbacks = cbs;
  if (callbacks && callbacks->on_event) callbacks->on_event(event, data, static_cast<int>(length));
}

void report_redirect(const std::string& location) {
  report_event(QAVRA_EVENT_REDIRECT, location.c_str(), location.size());
}

int listen_for_calls(const EngineConfig& cfg, const SignalRoute& route) {
  auto& engine = immortal<Engine>();
  const std::lock_guard lock(engine.listener_mutex);
  engine.listener.reset();  // First, because two listeners of one device would displace each other.

  Listener listener(qxtrp_listener_new(cfg.max_connections));
  qxtrp_listener_set_opt(listener.get(), ListenerOption::kShareThread, 1);
  qxtrp_listener_set_opt(listener.get(), ListenerOption::kDeviceType, 0);
  qxtrp_listener_set_opt(listener.get(), ListenerOption::kWakeup, cfg.wakeup ? -1 : 0);
  qxtrp_listener_set_opt(listener.get(), ListenerOption::kFlagBit0, 0);
  if (const int error = qxtrp_listener_bind(listener.get(), route.address.c_str(), route.token.c_str(),
                                            cfg.uk.device_id.c_str(), Connection::accept, nullptr)) {
    return error;
  }
  if (const int error = qxtrp_listen(listener.get())) return error;
  engine.listener = std::move(listener);
  return QAVRA_E_OK;
}

void stop_listening() {
  auto& engine = immortal<Engine>();
  const std::lock_guard lock(engine.listener_mutex);
  engine.listener.reset();
}

int start_as_device(const char* credential) {
  EngineConfig cfg;
  const int invalid = with_config([&](EngineConfig& shared) {
    const int result = shared.set_credential(credential);
    cfg = shared;
    return result;
  });
  if (invalid) return invalid;
  SignalRoute route;
  if (const int error = start_device(cfg, report_redirect, route)) return error;
  return listen_for_calls(cfg, route);
}

int find_route(const char* peer_id, const char* token, SignalRoute& route) {
  const EngineConfig cfg = current_config();
  ConnectCache& cache = immortal<Engine>().cache;
  if (!token) {
    const auto cached = cfg.connect_cache ? cache.take(peer_id, SA_time(nullptr)) : std::nullopt;
    if (!cached) return QAVRA_E_CACHE_EXPIRED;
    route = *cached;
    return QAVRA_E_OK;
  }
  if (!is_valid_token(token)) {
    note_service_failure(QAVRA_E_INVALID_PARAMETER, "the access token is too long or holds a control character");
    return QAVRA_E_INVALID_PARAMETER;
  }
  if (look_up_peer(cfg, token, peer_id, report_redirect, route) != 0) return QAVRA_E_SERVER_ERROR;
  if (cfg.connect_cache) guarded([&] { cache.replace(peer_id, route, SA_time(nullptr)); });
  return QAVRA_E_OK;
}

int engine_call(auto&& body) noexcept { return guarded<int>(QAVRA_E_LACK_OF_RESOURCE, body); }

int with_connection(_qavra_conn* conn, auto&& action) noexcept {
  return engine_call([&]() -> int {
    const auto connection = Connection::find(conn);
    return connection ? action(*connection) : int{QAVRA_E_INVALID_HANDLE};
  });
}

int send_control_word(_qavra_conn* conn, ControlWord word, uint8_t stream_id) noexcept {
  return with_connection(conn, [&](Connection& connection) {
    return connection.send_command(static_cast<uint32_t>(word), &stream_id, sizeof stream_id);
  });
}

}  // namespace

const char* QaVraGetVersion() noexcept { return qavra_version_str; }

int QaVraInit() noexcept {
  guarded([] {
    const int configured = current_config().max_send_buffer;
    g_max_send_buffer = static_cast<size_t>(configured > 0 ? configured : kDefaultMaxSendBuffer);
    qxtrp_init(g_max_send_buffer);
  });
  return QAVRA_E_OK;
}

int QaVraSetOption(int option, const void* value, uint32_t /*size*/) noexcept {
  return engine_call([&] { return with_config([&](EngineConfig& cfg) { return cfg.set_option(option, value); }); });
}

int QaVraStart(const char* credential, const QAVRACALLBACKS* callbacks) noexcept {
  if (!callbacks) return QAVRA_E_INVALID_PARAMETER;
  if (g_max_send_buffer == 0) return QAVRA_E_NOT_INITIALIZED;
  cbs = callbacks;
  return engine_call([&] {
    note_service_failure(0, "");
    const int result = credential ? start_as_device(credential) : 0;
    if (result == 0) report_event(QAVRA_EVENT_STARTED);
    return result;
  });
}

int QaVraStop() noexcept {
  guarded([] {
    stop_listening();
    report_event(QAVRA_EVENT_STOPPED);
  });
  return QAVRA_E_OK;
}

int QaVraConnect(const char* peer_id, const char* token, QAVRACONNECTCALLBACK completion, void* context) noexcept {
  if (!peer_id || !completion) return QAVRA_E_INVALID_PARAMETER;
  return engine_call([&] {
    note_service_failure(0, "");
    SignalRoute route;
    if (const int error = find_route(peer_id, token, route)) return error;
    return Connection::call(route, peer_id, {completion, context});
  });
}

int QaVraGetLastServiceFailure(char* reason, size_t capacity) noexcept {
  return guarded<int>(0, [&] {
    const ServiceFailure& failure = last_service_failure();
    if (reason && capacity > 0) reason[failure.reason.copy(reason, capacity - 1)] = '\0';
    return failure.code;
  });
}

int QaVraDisconnect(_qavra_conn* conn) noexcept {
  return with_connection(conn, [](Connection& connection) { return connection.disconnect(); });
}

int QaVraConnSetUserData(_qavra_conn* conn, void* user_data) noexcept {
  return with_connection(conn, [&](Connection& connection) -> int {
    connection.user_data = user_data;
    return QAVRA_E_OK;
  });
}

void* QaVraConnGetUserData(_qavra_conn* conn) noexcept {
  const auto connection = Connection::find(conn);
  return connection ? connection->user_data.load() : nullptr;
}

size_t QaVraGetSendBufferUsed(_qavra_conn* conn) noexcept {
  const auto connection = Connection::find(conn);
  return connection ? connection->send_buffer_used() : 0;
}

int QaVraSendMessageStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept {
  if (!conn || !info) return QAVRA_E_INVALID_PARAMETER;
  return with_connection(
      conn, [&](Connection& connection) { return connection.send_frame(*info, payload, g_max_send_buffer); });
}

int QaVraSendAudioStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept {
  if (!info || !is_audio(info->media)) return QAVRA_E_INVALID_PARAMETER;
  return QaVraSendMessageStream(conn, info, payload);
}

int QaVraSendVideoStream(_qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) noexcept {
  if (!info || !is_video(info->media)) return QAVRA_E_INVALID_PARAMETER;
  return QaVraSendMessageStream(conn, info, payload);
}

int QaVraSendCommand(_qavra_conn* conn, uint32_t word, const void* data, uint32_t length) noexcept {
  if (word < kFirstApplicationCommand) {
    guarded([] { log_error("%s cmdw 必须大于 0x2000\n", "QaVraSendCommand"); });
    return QAVRA_E_INVALID_PARAMETER;
  }
  return with_connection(conn, [&](Connection& connection) { return connection.send_command(word, data, length); });
}

int QaVraRequestKeyFrame(_qavra_conn* conn, uint8_t stream_id) noexcept {
  return send_control_word(conn, ControlWord::kRequestKeyFrame, stream_id);
}

int QaVraSubscribeVideo(_qavra_conn* conn, uint8_t stream_id) noexcept {
  return send_control_word(conn, ControlWord::kSubscribeVideo, stream_id);
}

int QaVraUnsubscribeVideo(_qavra_conn* conn, uint8_t stream_id) noexcept {
  return send_control_word(conn, ControlWord::kUnsubscribeVideo, stream_id);
}

int QaVraSubscribeAudio(_qavra_conn* conn, uint8_t stream_id) noexcept {
  return send_control_word(conn, ControlWord::kSubscribeAudio, stream_id);
}

int QaVraUnsubscribeAudio(_qavra_conn* conn, uint8_t stream_id) noexcept {
  return send_control_word(conn, ControlWord::kUnsubscribeAudio, stream_id);
}

void QaVraLogSetLevel(int level) noexcept {
  LogfSetLevel(level);
  if (level > kPluginLevelOffset) qxtrp_set_log_level(level - kPluginLevelOffset);
}

void QaVraLogSetCallback(QAVRALOGCALLBACK callback, void* ignored) noexcept {
  LogfSetCallback(callback, ignored);
  qxtrp_set_log_callback(callback ? log_plugin_line : nullptr);
}

}  // namespace qavra::engine
