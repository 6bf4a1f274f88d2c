#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/qxtrp/qxtrp_loader.h"

namespace qavra::engine {

inline constexpr char kHollowLibrary[] = QAVRA_TEST_BIN_DIR "/libhollow_qxrtc.so";

/// A double of the WebRTC function table, for what a real network cannot be made to do on cue. It serves one connection
/// at a time, and the test plays the library's thread.
struct FakeRtc {
  struct DataChannel {
    std::string label;
    webrtc_dc_message_callback receiver{};
    std::vector<std::string> sent;
  };

  /// Every call, as its name without "webrtc_" and its number and text arguments.
  std::vector<std::string> calls;
  /// These functions return null or -1.
  std::set<std::string> failing;
  int send_result = WEBRTC_OK;
  int64_t now_ms = 1;
  int live_objects = 0;  ///< Peer connections, sessions and statistics records.

  webrtc_pc_callbacks pc{};
  std::function<void(const char* sdp)> finish_sdp;  ///< Null fails the offer or answer.
  std::function<void(const char* name, const void* payload)> signal_listener;
  std::function<void(const char* name, const void* payload)> signal_session;
  std::deque<DataChannel> channels;
  std::vector<std::function<void()>> closes;

  static void install();

  DataChannel& open_channel(const std::string& label) {
    auto& channel = channels.emplace_back(label);
    pc.on_data_channel(pc.context, reinterpret_cast<webrtc_data_channel*>(&channel));
    return channel;
  }

  void pass_time(int64_t ms) {
    now_ms += ms;
    pc.on_timer(pc.context);
  }

  void finish_closes() {
    for (const auto& finish : std::exchange(closes, {})) finish();
  }
};

inline FakeRtc fake;

inline void receive(const FakeRtc::DataChannel& channel, std::string_view message) {
  const std::vector<char> exact(message.begin(), message.end());  // So that ASan sees a read beyond it.
  channel.receiver.on_message(channel.receiver.context, exact.data(), exact.size());
}

/// Notes a call, and gives the success or failure that suits its result type.
template <typename Result>
Result fake_call(std::string name, auto... arguments) {
  name.erase(0, std::string_view("webrtc_").size());
  const bool fails = fake.failing.contains(name);
  [[maybe_unused]] const auto append = [&]<typename T>(T argument) {
    if constexpr (std::is_integral_v<T>) name += " " + std::to_string(argument);
    if constexpr (std::is_same_v<T, const char*>) name += " " + std::string(argument);
  };
  (append(arguments), ...);
  fake.calls.push_back(name);
  if constexpr (std::is_pointer_v<Result>) {
    return fails ? nullptr : reinterpret_cast<Result>(&fake);
  } else {
    return static_cast<Result>(fails ? -1 : 0);
  }
}

template <typename Result, typename... Arguments>
Result result_of(Result (*)(Arguments...));

inline auto signal_to(webrtc_signal_callback callback, void* context) {
  return [=](const char* name, const void* payload) {
    const webrtc_signal_event_data event{"caller", nullptr, payload, {.kcp_param = 7, .link_param = 1}};
    callback(reinterpret_cast<webrtc_signal_session*>(&fake), context, name, &event);
  };
}

inline void FakeRtc::install() {
  qxtrp_loader_init(kHollowLibrary);
  auto& table = g_webrtc_funcs;
#define NOTE_CALLS(name) \
  table.name = [](auto... arguments) { return fake_call<decltype(result_of(&::name))>(#name, arguments...); };
  QXTRP_WEBRTC_FUNCTIONS(NOTE_CALLS)
#undef NOTE_CALLS
  static const WebrtcFunctions noted = table;

  table.webrtc_time_ms = [] { return fake.now_ms; };
  table.webrtc_generate_enhanced_appid = [](auto...) { return -1; };
  table.webrtc_create_peer_connection = [](auto factory, auto callbacks, auto configuration) {
    fake.pc = *callbacks;
    auto* const created = noted.webrtc_create_peer_connection(factory, callbacks, configuration);
    fake.live_objects += created != nullptr;
    return created;
  };
  table.webrtc_destroy_peer_connection = [](auto) { --fake.live_objects; };
  table.webrtc_qavra_create_conn_stat = [](auto...) { ++fake.live_objects; };
  table.webrtc_qavra_destroy_conn_stat = [](auto) { --fake.live_objects; };
  table.webrtc_create_offer = table.webrtc_create_answer = [](auto, auto success, auto failure, auto context) {
    fake.finish_sdp = [=](const char* sdp) { sdp ? success(context, sdp) : failure(context, "no"); };
    return fake_call<int32_t>("webrtc_create_sdp");
  };
  table.webrtc_signal_call = [](auto address, auto token, auto app, auto peer, auto offer, auto callback, auto context,
                                auto... rest) {
    fake.signal_session = signal_to(callback, context);
    auto* const session = noted.webrtc_signal_call(address, token, app, peer, offer, callback, context, rest...);
    fake.live_objects += session != nullptr;
    return session;
  };
  table.webrtc_signal_listen = [](auto address, auto token, auto id, auto flags, auto callback, auto context, auto on) {
    fake.signal_listener = signal_to(callback, context);
    return noted.webrtc_signal_listen(address, token, id, flags, callback, context, on);
  };
  table.webrtc_session_set_callback = [](auto, auto callback, auto context) {
    fake.signal_session = signal_to(callback, context);
    ++fake.live_objects;
    return 0;
  };
  table.webrtc_session_close = [](auto, auto finished, auto context) {
    --fake.live_objects;
    fake.closes.push_back([=] { finished(context); });
  };
  table.webrtc_signal_close = [](auto listener, auto finished, auto context) {
    noted.webrtc_signal_close(listener, finished, context);
    if (finished) fake.closes.push_back([=] { finished(context); });
  };
  table.webrtc_dc_get_label = [](auto channel) { return reinterpret_cast<DataChannel*>(channel)->label.c_str(); };
  table.webrtc_dc_set_message_callback = [](auto, auto channel, auto receiver) {
    reinterpret_cast<DataChannel*>(channel)->receiver = *receiver;
    return 0;
  };
  table.webrtc_dc_send = [](auto channel, auto data, auto size) {
    auto& sent = reinterpret_cast<DataChannel*>(channel)->sent;
    if (fake.send_result == WEBRTC_OK) sent.emplace_back(static_cast<const char*>(data), size);
    return fake.send_result;
  };
}

}  // namespace qavra::engine
