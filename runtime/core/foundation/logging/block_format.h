/// The block of which day files and the buffer file are made. docs/file-formats.md has the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qavra::foundation::logging {

inline constexpr std::uint8_t kPlainMagic = 0x08;
inline constexpr std::uint8_t kCompressedMagic = 0x09;
inline constexpr char kBlockTail = 0x00;
inline constexpr int kRawDeflateWindowBits = -15;
/// No block is larger than the buffer that it is filled in, and no line than the buffer that it is formatted in.
inline constexpr std::size_t kMaxBlockSize = 153600;
inline constexpr std::size_t kMaxLineSize = 16 * 1024;

struct [[gnu::packed]] BlockHeader {
  std::uint8_t magic;
  std::uint16_t sequence;
  std::uint8_t begin_hour;
  std::uint8_t end_hour;
  std::uint32_t length;  ///< Of the payload, which follows the header and is followed by the tail.
  std::uint8_t key[64];  ///< Zero: only the encrypting variants of the format use it.

  /// The format has more variants than the two written here.
  bool has_valid_magic() const { return magic >= 6 && magic <= 13; }
};

std::uint8_t current_hour();

/// A whole uncompressed block that holds `text`.
std::string plain_block(std::string_view text);

}  // namespace qavra::foundation::logging
