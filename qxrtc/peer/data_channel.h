#pragma once

#include <qxrtc/qxrtc.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callback_gate.h"
#include "base/handle_table.h"
#include "wire/text.h"

namespace qavra::rtc {

/// The application's end of a channel: a bounded queue that any thread fills and the loop empties.
class DataChannel {
 public:
  using Message = std::vector<std::uint8_t>;

  /// `wake` asks the loop to look at the queue; it is called on the sender's thread. `max_message_size` is the
  /// largest message that the peer takes.
  DataChannel(std::string label, std::size_t queue_limit, std::size_t max_message_size, std::function<void()> wake);

  const std::string& label() const { return label_; }
  int32_t send(Bytes message);
  std::size_t buffered_amount() const;
  void set_callback(const webrtc_dc_message_callback& callback);
  /// Ends the callback and takes no more messages. Those queued are still sent.
  void close();

  // The loop thread's side.
  void deliver(Bytes message);
  /// The message goes on counting against the limit until it is reported `sent`.
  std::optional<Message> take();
  void sent(std::size_t bytes);
  bool closed_and_empty() const;
  /// The peer is gone: takes no more messages and drops those queued.
  void abandon();

 private:
  const std::string label_;
  const std::size_t queue_limit_;
  const std::size_t max_message_size_;
  const std::function<void()> wake_;
  CallbackGate gate_;

  mutable std::mutex mutex_;  // guards the rest
  webrtc_dc_message_callback callback_{};
  std::deque<Message> queue_;
  std::size_t buffered_ = 0;
  bool accepting_ = true;
};

HandleTable<webrtc_data_channel, DataChannel>& data_channels();

}  // namespace qavra::rtc
