#pragma once

#include <qxrtc/qxrtc.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire/channel_open.h"
#include "wire/text.h"

struct socket;
union sctp_notification;

namespace qavra::rtc {

/// One SCTP association over DTLS: whole messages in, slices of messages out. Loop thread only.
class SctpAssociation {
 public:
  /// The sizes of all messages that are partly sent may add up to this; more could fill the peer's window for good.
  static constexpr std::size_t kMaxUnfinishedBytes = 2 * std::size_t{WEBRTC_MAX_MESSAGE_SIZE} + 1024 * 1024;

  struct Handlers {
    std::function<void(Bytes packet)> send;
    std::function<void()> on_open;
    std::function<void(StreamId, PayloadProtocol, Bytes message)> on_message;
    std::function<void(StreamId)> on_stream_reset;
    /// There may be room to write.
    std::function<void()> on_writable;
    std::function<void()> on_closed;
    std::function<void(const std::string& reason)> on_failed;
  };

  explicit SctpAssociation(Handlers handlers);
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;
  /// Aborts the association, unless it has ended.
  ~SctpAssociation();

  void connect(std::uint16_t local_port, std::uint16_t remote_port);
  void receive(Bytes packet);

  /// Offers the unsent `rest` of a message and returns how much was taken: at most one slice, and
  /// nothing while the send buffer is full.
  std::size_t write(StreamId stream, PayloadProtocol protocol, Bytes rest);
  void reset_stream(StreamId stream);
  /// Ends the association once the peer has everything written so far.
  void shut_down();

  /// Whether slices of messages on different streams may alternate (RFC 8260).
  bool interleaves() const { return interleaves_; }
  StreamId stream_count() const { return stream_count_; }

 private:
  enum class State { kConnecting, kOpen, kEnded };

  bool configure();
  void poll();
  void read_fragment(StreamId stream, PayloadProtocol protocol, Bytes fragment, bool last);
  void read_notification(const sctp_notification& notification, std::size_t size);
  void open(StreamId stream_count);
  void end();
  void fail(const std::string& reason);

  Handlers handlers_;
  void* address_;
  struct socket* socket_ = nullptr;
  State state_ = State::kConnecting;
  bool interleaves_ = false;
  StreamId stream_count_ = 0;
  std::vector<std::uint8_t> read_buffer_;
  std::map<StreamId, std::vector<std::uint8_t>> partial_messages_;
  std::size_t partial_bytes_ = 0;
};

}  // namespace qavra::rtc
