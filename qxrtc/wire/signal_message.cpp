/*
 * Converts signaling messages between JSON text and SignalMessage, and reads lists of server
 * events. The table kShapes drives both directions: it gives the name of a type and says whether
 * there is a call id and which member holds the text. What the table cannot express is read by
 * read_particulars and written by the conditions in format_signal_message, so the two must be
 * changed together.
 */
#include "wire/signal_message.h"

#include <algorithm>

#include "wire/text.h"

namespace qavra::rtc {
namespace {

using Type = SignalMessage::Type;

struct Shape {
  Type type;
  std::string_view name;
  bool has_call_id;
  // Null for a type that carries no text.
  const char* text_member;
};

// Every type needs a row, because format_signal_message uses the row it finds without a check.
constexpr Shape kShapes[] = {
    {Type::kCall, "call", true, "sdp"},
    {Type::kTurn, "turn", true, nullptr},
    {Type::kAnswer, "answer", true, "sdp"},
    {Type::kCandidate, "candidate", true, "candidate"},
    {Type::kConnected, "connected", true, nullptr},
    {Type::kTimeout, "timeout", true, nullptr},
    {Type::kEvents, "events", true, "events"},
    {Type::kFlags, "flags", false, nullptr},
    {Type::kError, "error", false, "reason"},
};

// Gives false and leaves the field alone when there is no value. The cast may narrow, so callers
// limit the range first, as with UINT16_MAX for the flags.
template <typename Value, typename Field>
bool store(std::optional<Value> value, Field& field) {
  if (value) field = static_cast<Field>(std::move(*value));
  // Still true after the move above, which empties the content but not the optional.
  return value.has_value();
}

bool read_id(JsonView value, std::string& id) {
  // The id may already be stored when this fails, but the caller then discards the whole message.
  return store(value.text(), id) && is_token(id, SignalMessage::kMaxIdLength);
}

bool read_particulars(JsonView json, SignalMessage& message) {
  switch (message.type) {
    case Type::kCall:
      return read_id(json["from"], message.from) &&
             store(json["timeout_ms"].integer(1, UINT32_MAX), message.timeout_ms);
    case Type::kTurn: return store(read_ice_policy(json), message.policy);
    case Type::kCandidate: return read_id(json["mid"], message.mid);
    case Type::kFlags: return store(json["flags"].integer(0, UINT16_MAX), message.flags);
    // The remaining types are fully covered by the table.
    default: return true;
  }
}

}  // namespace

std::optional<SignalMessage> parse_signal_message(std::string_view text) {
  // The size is tested before parsing, so an oversized text costs no work.
  const auto document = text.size() <= SignalMessage::kMaxSize ? Json::parse(text) : std::nullopt;
  if (!document) return std::nullopt;
  const JsonView json = document->view();
  // A missing type is looked up as an empty name, which no row has, and so is refused like an
  // unknown one.
  const auto* shape = std::ranges::find(kShapes, json["type"].text().value_or(""), &Shape::name);
  if (shape == std::end(kShapes)) return std::nullopt;

  SignalMessage message{.type = shape->type};
  if (shape->has_call_id && !read_id(json["call_id"], message.call_id)) return std::nullopt;
  if (shape->text_member && !store(json[shape->text_member].text(), message.text)) {
    return std::nullopt;
  }
  if (!read_particulars(json, message)) return std::nullopt;
  return message;
}

std::string format_signal_message(const SignalMessage& message) {
  const Shape& shape = *std::ranges::find(kShapes, message.type, &Shape::type);
  Json json = Json::object().set("type", shape.name);
  // set works in place, so its result can be dropped here.
  if (shape.has_call_id) json.set("call_id", message.call_id);
  if (shape.text_member) json.set(shape.text_member, message.text);
  if (message.type == Type::kCall) {
    json.set("from", message.from).set("timeout_ms", message.timeout_ms);
  }
  if (message.type == Type::kTurn) write_ice_policy(message.policy, json);
  if (message.type == Type::kCandidate) json.set("mid", message.mid);
  if (message.type == Type::kFlags) json.set("flags", message.flags);
  return json.dump();
}

// One malformed event refuses the whole list, while an empty array gives an empty list and not a
// failure.
std::optional<std::vector<ServerEvent>> parse_server_events(std::string_view text) {
  const auto document = Json::parse(text);
  if (!document || !document->view().is_array()) return std::nullopt;
  std::vector<ServerEvent> events;
  for (const JsonView item : document->view().items()) {
    // An event without a data text is still accepted; only type and ts are required, each from 0
    // to 65535.
    ServerEvent event{.type = 0, .timestamp = 0, .data = item["data"].text()};
    if (!store(item["type"].integer(0, UINT16_MAX), event.type) ||
        !store(item["ts"].integer(0, UINT16_MAX), event.timestamp)) {
      return std::nullopt;
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace qavra::rtc
