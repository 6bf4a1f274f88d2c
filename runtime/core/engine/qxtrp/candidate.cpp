/*
 * Picks a remote ICE candidate out of a JSON message by plain text search, without a JSON parser.
 * For each quoted key the search moves to the next colon, and then takes a quoted text or a number
 * from there.
 */
#include "engine/qxtrp/candidate.h"

#include <optional>

#include "engine/text.h"

namespace qavra::engine {
namespace {

constexpr size_t kMaxCandidateLength = 511;
constexpr size_t kMaxMidLength = 63;
constexpr size_t npos = std::string_view::npos;

/// What follows the first colon after `key`.
std::optional<std::string_view> value_of(std::string_view json, std::string_view key) {
  // A missing key gives npos, and a search from npos finds nothing either, so one test covers both
  // cases.
  const size_t colon = json.find(':', json.find(key));
  if (colon == npos) return std::nullopt;
  return json.substr(colon + 1);
}

std::string_view text_of(std::string_view json, std::string_view key, size_t max_length) {
  std::string_view value = value_of(json, key).value_or("");
  const size_t opening = value.find('"');
  if (opening == npos) return {};
  value.remove_prefix(opening + 1);
  const size_t length = value.find('"');
  // Without a closing quote the length is npos, which exceeds the limit and gives an empty text.
  return length <= max_length ? value.substr(0, length) : std::string_view{};
}

}  // namespace

RemoteCandidate parse_candidate(std::string_view json) {
  RemoteCandidate parsed;
  parsed.candidate = text_of(json, R"("candidate")", kMaxCandidateLength);
  parsed.mid = text_of(json, R"("sdpMid")", kMaxMidLength);
  if (const auto index = value_of(json, R"("sdpMLineIndex")")) {
    // An index that is present but not a number becomes 0, while a missing one stays -1.
    parsed.line_index = leading_number<int32_t>(skip_blanks(*index)).value_or(0);
  }
  return parsed;
}

}  // namespace qavra::engine
