/*
 * Runs one SCTP association on a usrsctp socket whose packets travel by callback, not over the
 * network. Incoming packets enter through receive, and poll then drains the socket: notifications
 * drive the state from connecting to open to ended, and data is joined into whole messages.
 * Outgoing slices go in through write and come out as packets through the send handler registered
 * with SctpStack. Every drain of an open association ends with on_writable, which is the sender's
 * cue to go on. Handlers run inside poll, so they may end the association but must not destroy it.
 */
#include "peer/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/immortal.h"
#include "peer/sctp_stack.h"

namespace qavra::rtc {
namespace {

constexpr int kInterleavingSupported = 0x1206;  // SCTP_INTERLEAVING_SUPPORTED, not in usrsctp.h
// Parts of messages on different streams may then reach the reader in turn, which is why
// partial_messages_ is keyed by stream.
constexpr int kInterleaveAcrossStreams = 2;

// Small slices in a small buffer: what is buffered here stands in line before any audio.
constexpr std::size_t kSliceSize = 16 * 1024;
// Room for sixteen full slices.
constexpr int kSendBufferSize = 256 * 1024;

// usrsctp stalls when it delivers several interleaved messages in parts: it stops handing out all but one, and the
// others fill the window. So the window holds whole messages (it is a limit, not an allocation), and only one that is
// too large comes early.
constexpr int kReceiveBufferSize = SctpAssociation::kMaxUnfinishedBytes + WEBRTC_MAX_MESSAGE_SIZE;
constexpr std::uint32_t kPartialDeliveryPoint = WEBRTC_MAX_MESSAGE_SIZE + 1;
// A longer message comes out in several reads, and MSG_EOR marks the last of them.
constexpr std::size_t kReadSize = 128 * 1024;

// Stays fixed, because set_timing turns path MTU discovery off.
constexpr std::uint32_t kMtu = 1160;
constexpr std::uint32_t kHeartbeatMs = 1000;
constexpr std::uint32_t kMinRetransmissionMs = 200;
constexpr std::uint32_t kFirstRetransmissionMs = 300;
// Each timeout in a row doubles the wait up to this cap: from 300 ms it goes to 600, 1200, 1500
// and 1500 again.
constexpr std::uint32_t kMaxRetransmissionMs = 1500;
// Well below the shortest retransmission time, or a lone message would be sent twice.
constexpr std::uint32_t kAckDelayMs = 20;
// SCTP must not give up first: the transport decides when a peer is dead.
constexpr std::uint16_t kMaxRetransmissions = 100;

// The option length is the size of the argument's type, so pass exactly the struct that the option
// expects. An array arrives by reference and counts in full, which reset_stream relies on.
template <typename Value>
bool set_option(struct socket* socket, int option, const Value& value, int level = IPPROTO_SCTP) {
  return usrsctp_setsockopt(socket, level, option, &value, sizeof value) == 0;
}

bool set_value(struct socket* socket, int option, std::uint32_t value) {
  // SCTP_FUTURE_ASSOC addresses associations yet to be made, so these options have to be set
  // before connecting.
  return set_option(socket, option, sctp_assoc_value{SCTP_FUTURE_ASSOC, value});
}

bool subscribe(struct socket* socket, std::uint16_t event) {
  return set_option(socket, SCTP_EVENT, sctp_event{SCTP_FUTURE_ASSOC, event, 1});
}

bool set_timing(struct socket* socket) {
  sctp_paddrparams path{};
  path.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
  path.spp_hbinterval = kHeartbeatMs;
  path.spp_pathmtu = kMtu;
  path.spp_pathmaxrxt = kMaxRetransmissions;
  sctp_assocparams association{};
  // Retransmissions are limited per path and per association, so both limits are raised.
  association.sasoc_asocmaxrxt = kMaxRetransmissions;
  // The zero in sctp_sack_info leaves the packet count that forces an acknowledgement unchanged.
  // sctp_rtoinfo takes its times in the order initial, maximum, minimum.
  return set_option(socket, SCTP_PEER_ADDR_PARAMS, path) && set_option(socket, SCTP_ASSOCINFO, association) &&
         set_option(socket, SCTP_DELAYED_SACK, sctp_sack_info{SCTP_FUTURE_ASSOC, kAckDelayMs, 0}) &&
         set_option(
             socket, SCTP_RTOINFO,
             sctp_rtoinfo{SCTP_FUTURE_ASSOC, kFirstRetransmissionMs, kMaxRetransmissionMs, kMinRetransmissionMs}) &&
         set_option(socket, SCTP_INITMSG,
                    sctp_initmsg{kStreamCount, kStreamCount, kMaxRetransmissions, kMaxRetransmissionMs});
}

// Both ends use the same address, which is just a key: usrsctp hands it back with each outgoing
// packet, and SctpStack looks up the endpoint by it.
sockaddr_conn socket_address(void* address, std::uint16_t port) {
  sockaddr_conn result{};
  result.sconn_family = AF_CONN;
  result.sconn_port = htons(port);
  result.sconn_addr = address;
  return result;
}

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::string last_error() { return std::generic_category().message(errno); }

}  // namespace

// The endpoint copies handlers_.send, so handlers_ must stay declared before address_.
SctpAssociation::SctpAssociation(Handlers handlers)
    : handlers_(std::move(handlers)),
      address_(immortal<SctpStack>().attach({handlers_.send, [this] { poll(); }})),
      read_buffer_(kReadSize) {}

SctpAssociation::~SctpAssociation() {
  // With the zero linger time from configure, closing sends an ABORT. It leaves through the
  // endpoint, so the address is detached afterwards.
  if (socket_) usrsctp_close(socket_);
  immortal<SctpStack>().detach(address_);
}

void SctpAssociation::connect(std::uint16_t local_port, std::uint16_t remote_port) {
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  sockaddr_conn local = socket_address(address_, local_port);
  sockaddr_conn remote = socket_address(address_, remote_port);
  // The chain stops at the first failure and leaves its errno for the message. EINPROGRESS is the
  // normal result on a non-blocking socket; the outcome arrives later as SCTP_ASSOC_CHANGE.
  const bool started =
      socket_ && configure() && usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 || errno == EINPROGRESS);
  if (!started) fail("cannot connect: " + last_error());
}

bool SctpAssociation::configure() {
  constexpr int kOn = 1;
  // Order matters in one place: usrsctp accepts interleaving support once the fragment interleave
  // level is 2. SCTP_EXPLICIT_EOR lets write pass a message in slices, and SCTP_RECVRCVINFO
  // supplies the stream and protocol that poll reads.
  return usrsctp_set_non_blocking(socket_, kOn) == 0 && set_option(socket_, SO_LINGER, linger{kOn, 0}, SOL_SOCKET) &&
         set_option(socket_, SO_SNDBUF, kSendBufferSize, SOL_SOCKET) &&
         set_option(socket_, SO_RCVBUF, kReceiveBufferSize, SOL_SOCKET) &&
         set_option(socket_, SCTP_PARTIAL_DELIVERY_POINT, kPartialDeliveryPoint) &&
         set_option(socket_, SCTP_NODELAY, kOn) && set_option(socket_, SCTP_RECVRCVINFO, kOn) &&
         set_option(socket_, SCTP_EXPLICIT_EOR, kOn) &&
         set_option(socket_, SCTP_FRAGMENT_INTERLEAVE, kInterleaveAcrossStreams) &&
         set_value(socket_, kInterleavingSupported, kOn) &&
         set_value(socket_, SCTP_PLUGGABLE_SS, SCTP_SS_ROUND_ROBIN) &&
         set_value(socket_, SCTP_ENABLE_STREAM_RESET, SCTP_ENABLE_RESET_STREAM_REQ) &&
         subscribe(socket_, SCTP_ASSOC_CHANGE) && subscribe(socket_, SCTP_SHUTDOWN_EVENT) &&
         subscribe(socket_, SCTP_STREAM_RESET_EVENT) && subscribe(socket_, SCTP_PARTIAL_DELIVERY_EVENT) &&
         set_timing(socket_);
}

void SctpAssociation::receive(Bytes packet) {
  usrsctp_conninput(address_, packet.data(), packet.size(), 0);
  // The packet may have brought data, a notification or an acknowledgement that frees send buffer,
  // and poll handles all three.
  poll();
}

std::size_t SctpAssociation::write(StreamId stream, PayloadProtocol protocol, Bytes rest) {
  if (state_ != State::kOpen) return 0;
  const std::size_t size = std::min(rest.size(), kSliceSize);
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_ppid = htonl(static_cast<std::uint32_t>(protocol));
  // The slice that reaches the end of the message closes it. A 40 KiB message goes as 16, 16 and 8
  // KiB, and the last carries SCTP_EOR.
  info.snd_flags = size == rest.size() ? SCTP_EOR : 0;
  const ssize_t taken =
      usrsctp_sendv(socket_, rest.data(), size, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  if (taken >= 0) return static_cast<std::size_t>(taken);
  // The last three mean that the association is ending, which a notification is about to say.
  if (errno != EWOULDBLOCK && errno != ECONNRESET && errno != ENOTCONN && errno != EPIPE) {
    fail("cannot send: " + last_error());
  }
  return 0;
}

void SctpAssociation::reset_stream(StreamId stream) {
  // The struct ends in a list without a size of its own, so the storage adds room for one stream
  // id.
  alignas(sctp_reset_streams) std::uint8_t storage[sizeof(sctp_reset_streams) + sizeof stream]{};
  auto* request = reinterpret_cast<sctp_reset_streams*>(storage);
  // Resets our direction; the peer's reset of its own is reported through on_stream_reset.
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = 1;
  request->srs_stream_list[0] = stream;
  set_option(socket_, SCTP_RESET_STREAMS, storage);
}

void SctpAssociation::shut_down() {
  // After a successful shutdown the end comes later, through poll. If there is nothing to shut
  // down, or it fails, no notification can be counted on, so the association ends here.
  if (state_ != State::kOpen || usrsctp_shutdown(socket_, SHUT_WR) != 0) end();
}

void SctpAssociation::poll() {
  while (state_ != State::kEnded) {
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned info_type = 0;
    int flags = 0;
    const ssize_t result = usrsctp_recvv(socket_, read_buffer_.data(), read_buffer_.size(), nullptr, nullptr, &info,
                                         &info_size, &info_type, &flags);
    // Before the association is up, a read error just means that there is nothing to read yet.
    if (result < 0 && (errno == EWOULDBLOCK || state_ == State::kConnecting)) break;
    if (result <= 0) return end();

    const Bytes bytes(read_buffer_.data(), static_cast<std::size_t>(result));
    if (flags & MSG_NOTIFICATION) {
      read_notification(*reinterpret_cast<const sctp_notification*>(bytes.data()), bytes.size());
    } else {
      read_fragment(info.rcv_sid, PayloadProtocol{ntohl(info.rcv_ppid)}, bytes, flags & MSG_EOR);
    }
  }
  if (state_ == State::kOpen) handlers_.on_writable();
}

void SctpAssociation::read_fragment(StreamId stream, PayloadProtocol protocol, Bytes fragment, bool last) {
  // A message that fits one read is passed on without a copy. The handler sees read_buffer_
  // itself, so the bytes hold until the next read.
  if (last && !partial_messages_.contains(stream)) {
    return handlers_.on_message(stream, protocol, fragment);
  }
  std::vector<std::uint8_t>& message = partial_messages_[stream];
  // Checked before the copy, so neither one message nor all unfinished ones together can outgrow
  // their limits. partial_bytes_ is the sum of the sizes in partial_messages_.
  if (message.size() + fragment.size() > WEBRTC_MAX_MESSAGE_SIZE ||
      partial_bytes_ + fragment.size() > kMaxUnfinishedBytes) {
    return fail("the peer's message is too large");
  }
  message.insert(message.end(), fragment.begin(), fragment.end());
  partial_bytes_ += fragment.size();
  if (!last) return;
  // The size includes the last fragment, added just above: parts of 128 and 72 KiB raised the sum
  // by 200 KiB, and 200 KiB come off.
  partial_bytes_ -= message.size();
  handlers_.on_message(stream, protocol, partial_messages_.extract(stream).mapped());
}

void SctpAssociation::read_notification(const sctp_notification& notification, std::size_t size) {
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const sctp_assoc_change& change = notification.sn_assoc_change;
      // A lost, finished, refused or restarted association all count as the end.
      if (change.sac_state != SCTP_COMM_UP) return end();
      // A channel uses one stream id in both directions, so the smaller count is the limit: 1024
      // out and 256 in give 256.
      return open(std::min(change.sac_outbound_streams, change.sac_inbound_streams));
    }
    case SCTP_SHUTDOWN_EVENT: return end();
    case SCTP_PARTIAL_DELIVERY_EVENT: {  // The peer abandoned a message halfway.
      const auto stream = static_cast<StreamId>(notification.sn_pdapi_event.pdapi_stream);
      // Nothing may have been buffered for the stream; extract then returns an empty node and the
      // sum stays.
      if (auto node = partial_messages_.extract(stream)) partial_bytes_ -= node.mapped().size();
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& reset = notification.sn_strreset_event;
      // The exact comparison also drops events flagged as denied or failed.
      if (reset.strreset_flags != SCTP_STREAM_RESET_INCOMING_SSN || size < sizeof reset) return;
      // The ids fill the rest of the notification: six bytes past the fixed part are three
      // streams.
      const std::size_t count = (size - sizeof reset) / sizeof(StreamId);
      for (const StreamId stream : std::span(&reset.strreset_stream_list[0], count)) {
        handlers_.on_stream_reset(stream);
      }
      return;
    }
    default: return;
  }
}

void SctpAssociation::open(StreamId stream_count) {
  // A repeated report must not open the association twice.
  if (state_ != State::kConnecting) return;
  sctp_assoc_value negotiated{};
  socklen_t size = sizeof negotiated;
  usrsctp_getsockopt(socket_, IPPROTO_SCTP, kInterleavingSupported, &negotiated, &size);
  interleaves_ = negotiated.assoc_value != 0;
  stream_count_ = stream_count;
  // Set before the handler runs, because write takes nothing in another state.
  state_ = State::kOpen;
  handlers_.on_open();
}

void SctpAssociation::end() {
  state_ = State::kEnded;
  handlers_.on_closed();
}

void SctpAssociation::fail(const std::string& reason) {
  // Stops the loop in poll once the handler returns. The socket stays until the destructor.
  state_ = State::kEnded;
  handlers_.on_failed("SCTP: " + reason);
}

}  // namespace qavra::rtc
