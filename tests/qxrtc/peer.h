#pragma once

#include <qxrtc/qxrtc.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qavra::test {

struct SignalAccess {
  std::string address;
  std::string token;
};

/// Initialises the library, once, and returns its factory. Warnings go to standard error.
webrtc_pc_factory* start_library();

/// Runs `action` as a callback, after all that earlier calls have posted, and waits for it.
void run_on_library_thread(std::function<void()> action);

/// One end of a call, driven through the C API in the order that the engine's plug-in uses. It keeps what happens to
/// it for a test to wait on.
class Peer {
 public:
  struct Options {
    /// Sends each message back instead of keeping it.
    bool echo = false;
    std::uint32_t timeout_ms = 30'000;
    /// Changes the remote description before it is applied.
    std::function<void(std::string& sdp)> tamper;
    /// Runs inside the message callback.
    std::function<void(Peer&)> on_message;
    std::function<void(int32_t event)> on_event;
  };

  struct Seen {
    std::map<std::string, webrtc_data_channel*> channels;
    std::vector<std::pair<std::string, std::string>> messages;  ///< Label and content, in order of arrival.
    std::set<std::string> signals;
    std::string signal_error;
    std::string selected_pair;
    std::optional<int32_t> event;
    int callbacks = 0;
  };

  /// Calls `device` and asks for the channels "0", "1" and "2".
  Peer(const SignalAccess& access, const std::string& device, Options options);
  /// Answers a call.
  Peer(webrtc_signal_session* session, const char* offer, Options options);
  ~Peer() { destroy(); }

  void destroy();
  webrtc_peer_connection* connection() const { return connection_; }

  template <typename T>
  T get(T Seen::*member) const {
    const std::lock_guard lock(mutex_);
    return seen_.*member;
  }
  std::size_t message_count() const;
  webrtc_data_channel* channel(const std::string& label) const { return get(&Seen::channels).at(label); }

  [[nodiscard]] bool wait_for_channels() const;
  [[nodiscard]] bool wait_for_messages(std::size_t count) const;
  [[nodiscard]] bool wait_for_signal(const std::string& name) const;
  std::optional<int32_t> wait_for_event() const;
  /// Waits for room in the queue.
  int32_t send(const std::string& label, const std::string& message) const;

 private:
  struct Reader {
    Peer* peer;
    webrtc_data_channel* channel;
    std::string label;
    std::deque<std::string> backlog;
  };

  void create_connection();
  template <typename Change>
  void note(Change change);
  static void on_signal(webrtc_signal_session*, void* context, const char* event, const webrtc_signal_event_data* data);
  void on_turn(const webrtc_signal_event_data& data);
  void apply_remote(std::string sdp, int32_t type);
  void on_channel(webrtc_data_channel* channel);
  void on_message(Reader& reader, std::string message);
  void echo_backlog();

  const Options options_;
  const bool caller_;
  webrtc_peer_connection* connection_ = nullptr;

  // The library's thread, once the constructor has started it off.
  SignalAccess access_;
  std::string device_;
  std::string offer_;
  webrtc_signal_session* session_ = nullptr;
  std::list<Reader> readers_;

  mutable std::mutex mutex_;
  Seen seen_;  // guarded by mutex_
};

/// Listens as a device and answers every call with a Peer.
class Answerer {
 public:
  Answerer(const SignalAccess& access, const std::string& device, Peer::Options options = {});
  ~Answerer() { stop_listening(); }

  void stop_listening() { webrtc_signal_close(listener_, nullptr, nullptr); }
  std::size_t call_count() const;
  /// Waits for that call; throws if it does not come.
  Peer& peer(std::size_t index = 0);

 private:
  const Peer::Options options_;
  mutable std::mutex mutex_;
  std::deque<Peer> peers_;  // guarded by mutex_
  webrtc_signal_listener* listener_;
};

}  // namespace qavra::test
