/*
 * Turns data channel messages into calls on the application's callback slots, and builds the
 * headers for messages going out. read_message picks the parser by channel: the command channel
 * carries a little-endian word and its payload, the others a frame header with big-endian numbers
 * and its payload. Payload pointers passed to a slot point into the received message, with no copy
 * made.
 */
#include "engine/wire.h"

#include <endian.h>

#include <bit>
#include <cstring>

#include "engine/text.h"

namespace qavra::engine {
namespace {

static_assert(sizeof(QAVRAFRAMEINFO) == kFrameHeaderBytes && offsetof(QAVRAFRAMEINFO, ts) == 4 &&
                  offsetof(QAVRAFRAMEINFO, length) == 8,
              "a frame header is this record with its two numbers in network byte order");

// The caller checks that the message holds at least sizeof(T) bytes. Copying avoids reading a T
// through a pointer that may be misaligned.
template <typename T>
T load(Bytes message) {
  T value;
  std::memcpy(&value, message.data(), sizeof value);
  return value;
}

void report(auto slot, auto... arguments) {
  if (slot) slot(arguments...);
}

void read_command(Bytes message, const QAVRACALLBACKS& callbacks, _qavra_conn* conn) {
  if (message.size() < kCommandWordBytes) return;
  const uint32_t word = le32toh(load<uint32_t>(message));
  const Bytes payload = message.subspan(kCommandWordBytes);
  if (word >= kFirstApplicationCommand) {
    report(callbacks.on_command, conn, word, payload.data(), static_cast<uint32_t>(payload.size()));
    return;
  }

  // A control word without its stream byte is taken to mean stream 0.
  const uint8_t stream = payload.empty() ? 0 : payload.front();
  // For example 0x403 becomes 0x402 and subscribes to video. A word that matches no case is
  // dropped.
  switch (ControlWord{word & ~1u}) {  // The lowest bit of a control word carries no meaning.
    case ControlWord::kRequestKeyFrame: return report(callbacks.on_request_key_frame, conn, stream);
    case ControlWord::kSubscribeVideo: return report(callbacks.on_subscribe_video, conn, stream);
    case ControlWord::kUnsubscribeVideo: return report(callbacks.on_unsubscribe_video, conn, stream);
    case ControlWord::kSubscribeAudio: return report(callbacks.on_subscribe_audio, conn, stream);
    case ControlWord::kUnsubscribeAudio: return report(callbacks.on_unsubscribe_audio, conn, stream);
  }
}

void read_frame(Bytes message, const QAVRACALLBACKS& callbacks, _qavra_conn* conn) {
  if (message.size() < kFrameHeaderBytes) return;
  auto info = load<QAVRAFRAMEINFO>(message);
  info.ts = be32toh(info.ts);
  info.length = be32toh(info.length);
  const Bytes payload = message.subspan(kFrameHeaderBytes);
  // A length below the payload size is accepted, and the slot learns it from info.length. The
  // upper bound on media leaves on_message only the values that are neither audio nor video.
  if (info.length > payload.size() || info.media > kMediaLastVideo) return;

  const auto slot = is_video(info.media)   ? callbacks.on_video
                    : is_audio(info.media) ? callbacks.on_audio
                                           : callbacks.on_message;
  report(slot, conn, &info, const_cast<uint8_t*>(payload.data()));
}

}  // namespace

std::optional<Channel> channel_with_label(std::string_view label) {
  // Only the leading digits count, so "1x" gives kAudio, while "3", "x" and an empty label give no
  // channel.
  const auto index = leading_number<size_t>(label);
  if (!index || *index >= kChannelLabels.size()) return std::nullopt;
  return Channel{*index};
}

// Gives the word in little-endian order on any host: 0x402 becomes the bytes 02 04 00 00.
std::array<uint8_t, kCommandWordBytes> encode_command_word(uint32_t word) {
  return std::bit_cast<std::array<uint8_t, kCommandWordBytes>>(htole32(word));
}

// Works on a copy, so the caller's record keeps its host byte order.
std::array<uint8_t, kFrameHeaderBytes> encode_frame_header(const QAVRAFRAMEINFO& info) {
  QAVRAFRAMEINFO header = info;
  header.ts = htobe32(info.ts);
  header.length = htobe32(info.length);
  return std::bit_cast<std::array<uint8_t, kFrameHeaderBytes>>(header);
}

void read_message(Channel channel, Bytes message, const QAVRACALLBACKS& callbacks, _qavra_conn* conn) {
  if (channel == Channel::kCommand) {
    read_command(message, callbacks, conn);
  } else {
    read_frame(message, callbacks, conn);
  }
}

}  // namespace qavra::engine
