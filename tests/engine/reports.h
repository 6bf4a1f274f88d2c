#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"

/// The engine's reports as lines of text, so that tests can compare them and peer processes print them.
namespace qavra::engine::reports {

/// Gets each report with its handle, if it has one. Set it before the engine starts. Never freed: reports may come
/// while the process exits.
inline auto& sink = *new std::function<void(_qavra_conn*, const std::string&)>;

/// Short payloads as they are, long ones as their size and hash.
inline std::string describe(const void* data, size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  if (size <= 64) return std::string(bytes);
  return std::to_string(size) + "#" + std::to_string(std::hash<std::string_view>{}(bytes));
}

/// A megabyte in which any piece out of place shows.
inline std::string large_payload() {
  std::string bytes;
  while (bytes.size() < 1'000'000) bytes += std::to_string(bytes.size());
  return bytes;
}

inline void say(_qavra_conn* conn, std::string line, auto... numbers) {
  ((line += " " + std::to_string(numbers)), ...);
  sink(conn, line);
}

inline void say_frame(const char* kind, _qavra_conn* conn, const QAVRAFRAMEINFO* info, const void* payload) {
  say(conn, kind + (" [" + describe(payload, info->length) + "]"), info->stream_id, info->media, info->flags, info->ts);
}

inline void on_completion(int code, _qavra_conn* conn, void*) { say(conn, conn ? "connected" : "failed", code); }

inline constexpr QAVRACALLBACKS kCallbacks{
    .on_event = [](int event, const void* data,
                   int size) { say(nullptr, "event [" + describe(data, size) + "]", event); },
    .on_conn_accepted = [](_qavra_conn* conn) { say(conn, "accepted"); },
    .on_conn_error = [](_qavra_conn* conn, int code) { say(conn, "error", code); },
    .on_disconnected = [](_qavra_conn* conn) { say(conn, "disconnected"); },
    .on_audio = [](auto conn, auto info, auto payload) { say_frame("audio", conn, info, payload); },
    .on_video = [](auto conn, auto info, auto payload) { say_frame("video", conn, info, payload); },
    .on_message = [](auto conn, auto info, auto payload) { say_frame("message", conn, info, payload); },
    .on_command = [](auto conn, auto word, auto data,
                     auto size) { say(conn, "command [" + describe(data, size) + "]", word); },
    .on_request_key_frame = [](auto conn, auto stream) { say(conn, "key_frame", stream); },
    .on_subscribe_video = [](auto conn, auto stream) { return say(conn, "subscribe_video", stream), 0; },
    .on_unsubscribe_video = [](auto conn, auto stream) { say(conn, "unsubscribe_video", stream); },
    .on_subscribe_audio = [](auto conn, auto stream) { return say(conn, "subscribe_audio", stream), 0; },
    .on_unsubscribe_audio = [](auto conn, auto stream) { say(conn, "unsubscribe_audio", stream); },
};

}  // namespace qavra::engine::reports
