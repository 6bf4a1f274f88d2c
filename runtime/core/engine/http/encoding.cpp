#include "engine/http/encoding.h"

#include <algorithm>

namespace qavra::engine {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr char kPad = '=';
// A group of three bytes is written as four digits of six bits.
constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupDigits = 4;
constexpr unsigned kDigitBits = 6;
constexpr unsigned kByteBits = 8;

size_t base64_length(size_t bytes) { return (bytes + kGroupBytes - 1) / kGroupBytes * kGroupDigits; }

}  // namespace

char* http_util_bin2hex(const void* data, size_t length, char* out, int uppercase) {
  const char* const digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  out[2 * length] = '\0';
  return out;
}

int lutil_b64_ntop(const void* data, size_t length, char* out, size_t capacity) {
  if (base64_length(length) >= capacity) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  char* next = out;
  for (size_t at = 0; at < length; at += kGroupBytes) {
    const size_t present = std::min(kGroupBytes, length - at);
    uint32_t group = 0;
    for (size_t i = 0; i < kGroupBytes; ++i) {
      group = group << kByteBits | (i < present ? bytes[at + i] : 0);
    }
    for (size_t i = 0; i < kGroupDigits; ++i) {
      const size_t digit = (group >> kDigitBits * (kGroupDigits - 1 - i)) % kAlphabet.size();
      *next++ = i <= present ? kAlphabet[digit] : kPad;
    }
  }
  *next = '\0';
  return static_cast<int>(next - out);
}

int lutil_b64_pton(std::string_view text, uint8_t* out, size_t capacity) {
  size_t digits = 0;
  size_t pads = 0;
  size_t written = 0;
  uint32_t spare = 0;
  unsigned spare_bits = 0;
  for (const char c : text) {
    if (kWhiteSpace.find(c) != std::string_view::npos) continue;
    if (c == kPad) {
      ++pads;
      continue;
    }
    const size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos || pads > 0) return -1;
    ++digits;
    spare = spare << kDigitBits | static_cast<uint32_t>(digit);
    spare_bits += kDigitBits;
    if (spare_bits < kByteBits) continue;

    spare_bits -= kByteBits;
    if (out) {
      if (written == capacity) return -1;
      out[written] = static_cast<uint8_t>(spare >> spare_bits);
    }
    ++written;
    spare &= (1u << spare_bits) - 1;
  }
  const bool ends_well = (digits + pads) % kGroupDigits == 0 && pads < kGroupBytes && spare == 0;
  return ends_well ? static_cast<int>(written) : -1;
}

std::string to_hex(std::string_view bytes) {
  std::string text(2 * bytes.size(), '\0');
  http_util_bin2hex(bytes.data(), bytes.size(), text.data(), /*uppercase=*/0);
  return text;
}

std::string to_base64(std::string_view bytes) {
  std::string text(base64_length(bytes.size()), '\0');
  lutil_b64_ntop(bytes.data(), bytes.size(), text.data(), text.size() + 1);
  return text;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  const int length = lutil_b64_pton(text, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (length < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

}  // namespace qavra::engine
