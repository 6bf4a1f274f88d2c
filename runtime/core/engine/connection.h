#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cloud/connect_string.h"
#include "engine/qxtrp/qxtrp.h"
#include "engine/wire.h"

namespace qavra::engine {

/// The caller's record, once QaVraStart has stored it.
inline std::atomic<const QAVRACALLBACKS*> cbs = nullptr;

/// What stands behind a connection handle: a plug-in connection with its three channels.
///
/// A registry owns each one from its creation until its teardown has finished, and whoever uses one, a sender or the
/// library's thread, holds a share meanwhile.
class Connection {
 public:
  struct Completion {
    QAVRACONNECTCALLBACK call = nullptr;
    void* context = nullptr;
  };

  /// Starts an outgoing call. Returns 0, after which the completion follows, or QAVRA_E_LACK_OF_RESOURCE.
  static int call(const SignalRoute& route, const char* peer_id, Completion completion);
  /// The listener's accept callback.
  static void accept(void* value, const std::shared_ptr<qxtrp_connection>& link);
  /// Null for a handle that is not, or no longer, registered.
  static std::shared_ptr<Connection> find(const void* handle);

  Connection(_qavra_conn* handle, std::shared_ptr<qxtrp_connection> link, Completion completion);

  int disconnect();

  int send_frame(const QAVRAFRAMEINFO& info, const void* payload, size_t max_send_buffer);
  int send_command(uint32_t word, const void* data, uint32_t length);
  size_t send_buffer_used() const;

  std::atomic<void*> user_data = nullptr;

 private:
  struct EarlyMessage {
    Channel channel;
    std::vector<uint8_t> bytes;
  };

  /// Registers a new connection and takes over the reports of `link`. On failure it destroys `link` and gives null.
  static std::shared_ptr<Connection> adopt(const std::shared_ptr<qxtrp_connection>& link, Completion completion);
  /// Ends a connection whose handle the caller has never seen.
  void discard();

  void on_channel(qxtrp_channel* channel);
  template <Channel kChannel>
  static void on_data(qxtrp_connection*, qxtrp_channel*, void* handle, const void* data, uint32_t length);
  void on_message(Channel channel, Bytes message);
  void on_error(int32_t plugin_code);

  /// Why nothing may be sent, or 0.
  int send_refusal() const;
  int send(Channel channel, Bytes header, const void* payload, uint32_t length);
  int send_video(const QAVRAFRAMEINFO& info, const void* payload, size_t max_send_buffer);

  _qavra_conn* const handle_;
  const std::shared_ptr<qxtrp_connection> link_;  // Also keeps the channels' records alive.
  const Completion completion_;
  std::array<std::atomic<qxtrp_channel*>, kChannelLabels.size()> channels_{};
  std::atomic<bool> completion_pending_;
  std::atomic<bool> closing_ = false;
  std::atomic<int> sticky_error_ = 0;

  // What the peer sent before the completion told the caller of the handle. The library's thread owns both.
  std::vector<EarlyMessage> early_messages_;
  size_t early_bytes_ = 0;

  std::mutex mask_mutex_;  // Guards the mask. Held across a video send, so that it reflects what really went out.
  uint16_t key_frame_mask_ = UINT16_MAX;  // Bit (stream id & 15): that stream must send a key frame next.
};

}  // namespace qavra::engine
