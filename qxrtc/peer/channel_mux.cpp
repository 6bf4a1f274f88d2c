#include "peer/channel_mux.h"

#include <algorithm>

#include "base/log.h"

namespace qavra::rtc {

ChannelMux::ChannelMux(SctpAssociation& sctp, bool dtls_client, Handlers handlers)
    : sctp_(sctp), handlers_(std::move(handlers)), next_own_id_(dtls_client ? 0 : 1) {}

ChannelMux::~ChannelMux() { abandon_channels(); }

// A channel is usable without the peer's acknowledgement: its stream is ordered, so the request
// arrives first. All requests go out before the application can send on any of the channels.
void ChannelMux::open(std::span<const std::string> labels) {
  std::vector<std::shared_ptr<DataChannel>> opened;
  for (const std::string& label : labels) {
    while (streams_.contains(next_own_id_)) next_own_id_ += 2;
    if (next_own_id_ >= sctp_.stream_count()) {
      log_error("[channel] no stream left for label=%s", label.c_str());
      continue;
    }
    opened.push_back(add(next_own_id_, label, format_channel_open(label)));
    next_own_id_ += 2;
  }
  flush();
  for (const auto& channel : opened) handlers_.on_channel(channel);
}

void ChannelMux::receive(StreamId id, PayloadProtocol protocol, Bytes message) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) {
    if (protocol == PayloadProtocol::kControl) accept(id, message);
    return;
  }
  DataChannel& channel = *found->second.channel;
  switch (protocol) {
    case PayloadProtocol::kBinary:
    case PayloadProtocol::kText: return channel.deliver(message);
    case PayloadProtocol::kEmptyBinary:
    case PayloadProtocol::kEmptyText: return channel.deliver(message.first(0));
    default: return;
  }
}

void ChannelMux::peer_reset(StreamId id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return;
  found->second.reset_by_peer = true;
  found->second.channel->abandon();
}

void ChannelMux::flush() {
  for (std::size_t passed_over = 0; passed_over < streams_.size();) {
    auto next = streams_.lower_bound(turn_);
    if (next == streams_.end()) next = streams_.begin();
    auto& [id, stream] = *next;
    turn_ = id;

    const Progress progress = write_slice(id, stream);
    if (progress == Progress::kBlocked) return;
    passed_over = progress == Progress::kWrote ? 0 : passed_over + 1;
    // Without interleaving, a message that was begun must be finished before any other.
    if (sctp_.interleaves() || !stream.outgoing) ++turn_;
  }
  retire_closed_streams();
}

bool ChannelMux::idle() const {
  return std::ranges::all_of(streams_, [](const auto& entry) {
    return !entry.second.outgoing && entry.second.channel->buffered_amount() == 0;
  });
}

void ChannelMux::abandon_channels() {
  for (auto& [id, stream] : streams_) stream.channel->abandon();
}

std::shared_ptr<DataChannel> ChannelMux::add(StreamId id, std::string label, DataChannel::Message greeting) {
  auto channel = handlers_.make_channel(std::move(label));
  streams_[id] = {channel, Outgoing{PayloadProtocol::kControl, std::move(greeting)}};
  return channel;
}

void ChannelMux::accept(StreamId id, Bytes request) {
  auto label = parse_channel_open(request);
  if (!label || id >= sctp_.stream_count()) return;
  // Handles last until the application closes them, so a peer may not open channels for ever.
  if (channels_accepted_ == kStreamCount) return sctp_.reset_stream(id);
  ++channels_accepted_;
  handlers_.on_channel(add(id, std::move(*label), {kChannelAck}));
}

ChannelMux::Progress ChannelMux::write_slice(StreamId id, Stream& stream) {
  if (!stream.outgoing) {
    auto message = stream.channel->take();
    if (!message) return Progress::kPassed;
    stream.outgoing = message->empty() ? Outgoing{PayloadProtocol::kEmptyBinary, {0}}
                                       : Outgoing{PayloadProtocol::kBinary, std::move(*message)};
  }
  Outgoing& outgoing = *stream.outgoing;
  if (outgoing.written == 0 && unfinished_bytes() + outgoing.bytes.size() > SctpAssociation::kMaxUnfinishedBytes) {
    return Progress::kPassed;
  }
  const std::size_t taken = sctp_.write(id, outgoing.protocol, Bytes(outgoing.bytes).subspan(outgoing.written));
  if (taken == 0) return Progress::kBlocked;
  if (outgoing.protocol != PayloadProtocol::kControl) stream.channel->sent(taken);
  outgoing.written += taken;
  if (outgoing.written == outgoing.bytes.size()) stream.outgoing.reset();
  return Progress::kWrote;
}

std::size_t ChannelMux::unfinished_bytes() const {
  std::size_t total = 0;
  for (const auto& [id, stream] : streams_) {
    if (stream.outgoing && stream.outgoing->written > 0) total += stream.outgoing->bytes.size();
  }
  return total;
}

// Each side closes a channel by resetting its outgoing stream; the id is free when both have.
void ChannelMux::retire_closed_streams() {
  for (auto& [id, stream] : streams_) {
    if (stream.reset_by_us || stream.outgoing || !stream.channel->closed_and_empty()) continue;
    stream.reset_by_us = true;
    sctp_.reset_stream(id);
  }
  std::erase_if(streams_, [](const auto& entry) { return entry.second.reset_by_us && entry.second.reset_by_peer; });
}

}  // namespace qavra::rtc
