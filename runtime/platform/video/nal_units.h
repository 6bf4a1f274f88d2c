/// The two framings of H.264 and H.265 NAL units: start codes (Annex B) and 4-byte big-endian lengths.
/// Pure functions, safe on any input. The units they give are never empty and point into the data.
#pragma once

#include <qavra/media.h>

#include <cstdint>
#include <span>
#include <vector>

namespace qavra::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using AnnexBNal = ByteSpan;

/// Ignores what precedes the first start code, and trims each unit's trailing zeros.
std::vector<AnnexBNal> split_annex_b(ByteSpan data);

/// Gives nothing unless the lengths are all non-zero and cover the data exactly.
std::vector<AnnexBNal> split_length_prefixed(ByteSpan data);

/// Splits an access unit of either framing. Gives nothing if it is malformed.
std::vector<AnnexBNal> split_access_unit(ByteSpan data);

void append_annex_b(Bytes& out, AnnexBNal unit);
void append_length_prefixed(Bytes& out, AnnexBNal unit);

enum class NalKind { kOther, kSlice, kVps, kSps, kPps };

NalKind nal_kind(QavraMediaCodec codec, AnnexBNal unit);

inline bool is_parameter_set(NalKind kind) { return kind != NalKind::kOther && kind != NalKind::kSlice; }

/// The latest parameter set of each kind; empty until one is seen. Only H.265 has a VPS.
struct ParameterSets {
  Bytes vps;
  Bytes sps;
  Bytes pps;

  /// Keeps the parameter sets among `units`, and says whether any differs from the one it replaces.
  bool update(QavraMediaCodec codec, std::span<const AnnexBNal> units);
  bool is_complete(QavraMediaCodec codec) const;
};

/// All the units but the parameter sets, length-prefixed: the form in which codec sessions take and give a picture.
Bytes make_sample(QavraMediaCodec codec, std::span<const AnnexBNal> units);

}  // namespace qavra::platform
