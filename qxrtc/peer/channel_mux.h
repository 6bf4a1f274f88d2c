#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "peer/data_channel.h"
#include "peer/sctp_association.h"

namespace qavra::rtc {

/// Puts data channels on the streams of an open association: opens and closes them, and shares the
/// send buffer among them a slice at a time, so that a key frame does not hold up audio.
/// Loop thread only.
class ChannelMux {
 public:
  struct Handlers {
    std::function<std::shared_ptr<DataChannel>(std::string label)> make_channel;
    std::function<void(const std::shared_ptr<DataChannel>&)> on_channel;
  };

  /// The DTLS client takes the even streams, the server the odd ones.
  ChannelMux(SctpAssociation& sctp, bool dtls_client, Handlers handlers);
  ChannelMux(const ChannelMux&) = delete;
  ChannelMux& operator=(const ChannelMux&) = delete;
  ~ChannelMux();

  void open(std::span<const std::string> labels);
  void receive(StreamId id, PayloadProtocol protocol, Bytes message);
  void peer_reset(StreamId id);
  /// Writes until nothing is queued or the send buffer is full.
  void flush();
  /// Whether all that was queued has been written.
  bool idle() const;
  void abandon_channels();

 private:
  struct Outgoing {
    PayloadProtocol protocol;
    DataChannel::Message bytes;
    std::size_t written = 0;
  };

  struct Stream {
    std::shared_ptr<DataChannel> channel;
    std::optional<Outgoing> outgoing;
    bool reset_by_us = false;
    bool reset_by_peer = false;
  };

  enum class Progress { kPassed, kWrote, kBlocked };

  std::shared_ptr<DataChannel> add(StreamId id, std::string label, DataChannel::Message greeting);
  void accept(StreamId id, Bytes request);
  Progress write_slice(StreamId id, Stream& stream);
  std::size_t unfinished_bytes() const;
  void retire_closed_streams();

  SctpAssociation& sctp_;
  Handlers handlers_;
  std::map<StreamId, Stream> streams_;
  StreamId next_own_id_;
  std::size_t channels_accepted_ = 0;
  /// The first stream at or after this one writes next.
  StreamId turn_ = 0;
};

}  // namespace qavra::rtc
