#include "services/upload/reply_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qavra::foundation::s3 {
namespace {

constexpr auto npos = std::string_view::npos;

/// Skips white space and then `c`, if that is what comes next.
bool take_token(std::string_view& text, char c) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  if (!text.starts_with(c)) return false;
  text.remove_prefix(1);
  return true;
}

/// Reads "\uXXXX".
std::optional<char32_t> take_code_unit(std::string_view& text) {
  constexpr std::size_t kSize = 6;
  if (text.size() < kSize || !text.starts_with("\\u")) return std::nullopt;
  std::uint16_t unit = 0;
  if (std::from_chars(text.data() + 2, text.data() + kSize, unit, 16).ptr != text.data() + kSize) return std::nullopt;
  text.remove_prefix(kSize);
  return unit;
}

std::optional<char32_t> take_code_point(std::string_view& text) {
  constexpr char32_t kHigh = 0xD800, kLow = 0xDC00, kEnd = 0xE000;
  const auto first = take_code_unit(text);
  if (!first || *first < kHigh || *first >= kEnd) return first;
  const auto second = take_code_unit(text);
  if (*first >= kLow || !second || *second < kLow || *second >= kEnd) return std::nullopt;
  return 0x10000 + ((*first - kHigh) << 10) + (*second - kLow);
}

void append_utf8(std::string& out, char32_t point) {
  constexpr unsigned char kLeads[] = {0x00, 0xC0, 0xE0, 0xF0};
  const int trailing = (point >= 0x80) + (point >= 0x800) + (point >= 0x10000);
  out += static_cast<char>(kLeads[trailing] | point >> (6 * trailing));
  for (int i = trailing - 1; i >= 0; --i) out += static_cast<char>(0x80 | (point >> (6 * i) & 0x3F));
}

/// `text` begins after the opening quote.
std::optional<std::string> decode_string(std::string_view text) {
  constexpr std::string_view kLetters = "bfnrt", kMeanings = "\b\f\n\r\t";
  std::string value;
  while (!text.empty() && text.front() != '"') {
    if (text.starts_with("\\u")) {
      const auto point = take_code_point(text);
      if (!point) return std::nullopt;
      append_utf8(value, *point);
    } else if (text.front() == '\\' && text.size() > 1) {
      const std::size_t letter = kLetters.find(text[1]);
      value += letter == npos ? text[1] : kMeanings[letter];
      text.remove_prefix(2);
    } else {
      value += text.front();
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> parse_json_string_field(std::string_view json, std::string_view name) {
  const std::string key = '"' + std::string(name) + '"';
  for (std::size_t at; (at = json.find(key)) != npos;) {
    json.remove_prefix(at + key.size());
    if (!take_token(json, ':')) continue;  // It was some other member's value.
    return take_token(json, '"') ? decode_string(json) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parse_xml_tag(std::string_view xml, std::string_view tag) {
  const std::string opening = '<' + std::string(tag) + '>';
  const std::size_t start = xml.find(opening);
  if (start == npos) return std::nullopt;
  xml.remove_prefix(start + opening.size());
  const std::size_t end = xml.find("</" + opening.substr(1));
  if (end == npos) return std::nullopt;
  return std::string(xml.substr(0, end));
}

}  // namespace qavra::foundation::s3
