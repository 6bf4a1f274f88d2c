#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Hex and base64 (RFC 4648, standard alphabet).
namespace qavra::engine {

/// Writes two digits per byte and a NUL; `out` holds 2 * length + 1 bytes and is returned.
char* http_util_bin2hex(const void* data, size_t length, char* out, int uppercase);

/// Writes padded base64 and a NUL. Returns the number of characters, or -1 if they do not fit.
int lutil_b64_ntop(const void* data, size_t length, char* out, size_t capacity);

/// Decodes strictly, skipping only white space. Returns the number of bytes, or -1 for bad text or
/// too little room. With a null `out` it only checks and counts.
int lutil_b64_pton(std::string_view text, uint8_t* out, size_t capacity);

std::string to_hex(std::string_view bytes);
std::string to_base64(std::string_view bytes);
std::optional<std::string> from_base64(std::string_view text);

}  // namespace qavra::engine
