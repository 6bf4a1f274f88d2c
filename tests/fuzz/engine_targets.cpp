// What the engine reads from a peer and from the connection service.
#include <algorithm>
#include <array>
#include <string>

#include "build_settings.h"
#include "engine/cloud/connect_string.h"
#include "engine/cloud/envelope.h"
#include "engine/http/encoding.h"
#include "engine/http/url.h"
#include "engine/qxtrp/candidate.h"
#include "engine/text.h"
#include "engine/wire.h"
#include "fuzz/targets.h"

namespace qavra::fuzz {
namespace {

using namespace engine;

/// Stands behind the connection handle, and checks each report against the message that caused it.
struct Receiver {
  Input message;
  int reports = 0;

  static Input count_report(_qavra_conn* conn) {
    auto& receiver = *reinterpret_cast<Receiver*>(conn);
    REQUIRE(++receiver.reports == 1);
    return receiver.message;
  }

  static void require_encoding(Input message, Input header, const void* payload, size_t length) {
    REQUIRE(text_of(message).starts_with(text_of(header)));
    REQUIRE(payload == message.data() + header.size() && length <= message.size() - header.size());
  }

  template <uint8_t kFirstMedia, uint8_t kLastMedia>
  static void on_frame(_qavra_conn* conn, const QAVRAFRAMEINFO* info, void* payload) {
    REQUIRE(info->media >= kFirstMedia && info->media <= kLastMedia);
    require_encoding(count_report(conn), encode_frame_header(*info), payload, info->length);
  }

  static void on_command(_qavra_conn* conn, uint32_t word, const void* data, uint32_t length) {
    REQUIRE(word >= kFirstApplicationCommand);
    require_encoding(count_report(conn), encode_command_word(word), data, length);
  }

  template <typename Result>
  static Result on_control(_qavra_conn* conn, uint8_t stream_id) {
    const Input message = count_report(conn);
    REQUIRE(stream_id == (message.size() > kCommandWordBytes ? message[kCommandWordBytes] : 0));
    return Result();
  }
};

/// Parses `bytes` as they would come from a socket that gives `piece_size` of them at a time.
int parse_in_pieces(std::string_view bytes, size_t piece_size, HttpResponse& response) {
  const HttpSource source = [&](std::span<char> buffer) {
    REQUIRE(!buffer.empty());  // A read into no room would be taken for the end of the reply.
    const size_t size = bytes.copy(buffer.data(), std::min(buffer.size(), piece_size));
    bytes.remove_prefix(size);
    return static_cast<int>(size);
  };
  return http_parse_response(source, response, httpRespDataCb_toMem(response));
}

std::string scrambled(std::string bytes) {
  constexpr std::array<uint8_t, 8> kTable{QAVRA_CONNECT_SCRAMBLE_TABLE};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<char>(kTable[i % kTable.size()]);
  return bytes;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

}  // namespace

void channel_message(Input input) {
  constexpr QAVRACALLBACKS kCallbacks{
      .on_audio = Receiver::on_frame<kMediaMessage + 1, kMediaLastAudio>,
      .on_video = Receiver::on_frame<kMediaLastAudio + 1, kMediaLastVideo>,
      .on_message = Receiver::on_frame<kMediaMessage, kMediaMessage>,
      .on_command = Receiver::on_command,
      .on_request_key_frame = Receiver::on_control,
      .on_subscribe_video = Receiver::on_control,
      .on_unsubscribe_video = Receiver::on_control,
      .on_subscribe_audio = Receiver::on_control,
      .on_unsubscribe_audio = Receiver::on_control,
  };
  for (const Channel channel : {Channel::kCommand, Channel::kAudio, Channel::kVideo}) {
    Receiver receiver{input};
    read_message(channel, input, kCallbacks, reinterpret_cast<_qavra_conn*>(&receiver));
  }
}

void http_response(Input input) {
  HttpResponse whole;
  const int result = parse_in_pieces(text_of(input), input.size(), whole);
  REQUIRE(result == 0 || (result < 0 && whole.body.empty() && whole.location.empty()));
  REQUIRE(whole.body.size() + whole.trailing.size() <= input.size());

  // Where the network cuts a reply makes no difference.
  for (const size_t piece_size : {1, 7}) {
    HttpResponse cut;
    REQUIRE(parse_in_pieces(text_of(input), piece_size, cut) == result);
    REQUIRE(cut.status == whole.status && cut.body == whole.body);
    REQUIRE(cut.location == whole.location && cut.redirect == whole.redirect);
  }
}

void http_url(Input input) {
  const std::string logged = loggable_url(text_of(input));
  REQUIRE(!has_control(logged) && !contains(logged, "@"));

  const auto url = http_parse_url(text_of(input));
  if (!url) return;
  const std::string in_request_head = url->host + url->target;
  REQUIRE(!has_control(in_request_head) && !contains(in_request_head, " "));
  REQUIRE(!url->host.empty() && url->port != 0 && url->target.starts_with('/'));

  const auto again =
      http_parse_url((url->tls ? "https://" : "http://") + url->host + ':' + std::to_string(url->port) + url->target);
  REQUIRE(again && again->host == url->host && again->port == url->port && again->target == url->target);
}

void service_reply(Input input) {
  HttpResponse response;
  if (parse_in_pieces(text_of(input), input.size(), response) != 0) return;
  bool redirected = false;
  const ServiceReply reply =
      read_service_reply("https://localhost/v1/connect", response, [&](const std::string&) { redirected = true; });
  REQUIRE(redirected == (response.status / 100 == 3));
  REQUIRE(reply.result != 0 || (response.status == 200 && response.redirect == 0 && parse_json(response.body)));
  REQUIRE(!reply.data || reply.result == 0 || reply.result == kServiceRedirected);
}

void connect_string(Input input) {
  // As it stands, the input tries the base64 reader, which takes only one spelling of any bytes.
  std::string text(text_of(input));
  decode_connect_string(text);
  if (const auto bytes = from_base64(text)) {
    std::erase_if(text, [](char c) { return contains(" \t\n\v\f\r", {&c, 1}); });
    REQUIRE(to_base64(*bytes) == text);
  }

  // Encoded, it reaches the JSON reader.
  const std::string bytes = scrambled(std::string(text_of(input)));
  const std::string encoded = to_base64(bytes);
  REQUIRE(from_base64(encoded) == bytes);
  if (const auto route = decode_connect_string(encoded)) {
    REQUIRE(route->address.size() < 512 && route->token.size() < 256 && route->ttl_seconds >= 0);
  }
}

void engine_candidate(Input input) {
  const RemoteCandidate parsed = parse_candidate(text_of(input));
  REQUIRE(parsed.candidate.size() < 512 && parsed.mid.size() < 64);
  for (const std::string& member : {parsed.candidate, parsed.mid}) {
    REQUIRE(member.empty() || contains(text_of(input), '"' + member + '"'));
  }
}

}  // namespace qavra::fuzz
