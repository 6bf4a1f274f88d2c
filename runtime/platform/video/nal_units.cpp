#include "platform/video/nal_units.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <algorithm>
#include <array>
#include <cstring>

namespace qavra::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};
constexpr ByteSpan kShortStartCode = ByteSpan(kStartCode).subspan(1);
constexpr std::size_t kLengthBytes = 4;

/// The offset of the first 00 00 01, or the size of the data.
std::size_t find_start_code(ByteSpan data) {
  if (data.empty()) return 0;
  const void* const found = memmem(data.data(), data.size(), kShortStartCode.data(), kShortStartCode.size());
  return found ? static_cast<const std::uint8_t*>(found) - data.data() : data.size();
}

bool begins_with(ByteSpan data, ByteSpan prefix) {
  return data.size() >= prefix.size() && std::ranges::equal(data.first(prefix.size()), prefix);
}

/// A length from 256 to 511 reads 00 00 01 xx, so the short start code counts only if no NAL header could follow such
/// a length. In doubt the walk over the lengths decides: Annex B data all but never ends exactly where that walk does.
bool is_surely_annex_b(ByteSpan data) {
  constexpr std::uint8_t kForbiddenBit = 0x80;
  return begins_with(data, kStartCode) || (begins_with(data, kShortStartCode) && data.size() > kLengthBytes &&
                                           (data[kLengthBytes] & kForbiddenBit) != 0);
}

NalKind h264_kind(AnnexBNal unit) {
  enum { kFirstSlice = 1, kLastSlice = 5, kSps = 7, kPps = 8 };
  const int type = unit[0] & 0x1f;
  if (type == kSps) return NalKind::kSps;
  if (type == kPps) return NalKind::kPps;
  return type >= kFirstSlice && type <= kLastSlice ? NalKind::kSlice : NalKind::kOther;
}

NalKind h265_kind(AnnexBNal unit) {
  enum { kHeaderBytes = 2, kVps = 32, kSps = 33, kPps = 34 };
  if (unit.size() < kHeaderBytes) return NalKind::kOther;
  const int type = (unit[0] >> 1) & 0x3f;
  if (type == kVps) return NalKind::kVps;
  if (type == kSps) return NalKind::kSps;
  if (type == kPps) return NalKind::kPps;
  return type < kVps ? NalKind::kSlice : NalKind::kOther;
}

}  // namespace

std::vector<AnnexBNal> split_annex_b(ByteSpan data) {
  std::vector<AnnexBNal> units;
  data = data.subspan(find_start_code(data));
  while (!data.empty()) {
    data = data.subspan(kShortStartCode.size());
    AnnexBNal unit = data.first(find_start_code(data));
    data = data.subspan(unit.size());
    while (!unit.empty() && unit.back() == 0) unit = unit.first(unit.size() - 1);
    if (!unit.empty()) units.push_back(unit);
  }
  return units;
}

std::vector<AnnexBNal> split_length_prefixed(ByteSpan data) {
  std::vector<AnnexBNal> units;
  while (!data.empty()) {
    if (data.size() < kLengthBytes) return {};
    const std::size_t length = AV_RB32(data.data());
    data = data.subspan(kLengthBytes);
    if (length == 0 || length > data.size()) return {};
    units.push_back(data.first(length));
    data = data.subspan(length);
  }
  return units;
}

std::vector<AnnexBNal> split_access_unit(ByteSpan data) {
  const bool annex_b_first = is_surely_annex_b(data);
  std::vector<AnnexBNal> units = annex_b_first ? split_annex_b(data) : split_length_prefixed(data);
  if (units.empty()) units = annex_b_first ? split_length_prefixed(data) : split_annex_b(data);
  return units;
}

void append_annex_b(Bytes& out, AnnexBNal unit) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

void append_length_prefixed(Bytes& out, AnnexBNal unit) {
  out.resize(out.size() + kLengthBytes);
  AV_WB32(&out[out.size() - kLengthBytes], unit.size());
  out.insert(out.end(), unit.begin(), unit.end());
}

NalKind nal_kind(QavraMediaCodec codec, AnnexBNal unit) {
  if (unit.empty()) return NalKind::kOther;
  return codec == QAVRA_MEDIA_CODEC_H265 ? h265_kind(unit) : h264_kind(unit);
}

bool ParameterSets::update(QavraMediaCodec codec, std::span<const AnnexBNal> units) {
  bool changed = false;
  for (const AnnexBNal unit : units) {
    const NalKind kind = nal_kind(codec, unit);
    if (!is_parameter_set(kind)) continue;
    Bytes& saved = kind == NalKind::kVps ? vps : kind == NalKind::kSps ? sps : pps;
    if (std::ranges::equal(saved, unit)) continue;
    saved.assign(unit.begin(), unit.end());
    changed = true;
  }
  return changed;
}

bool ParameterSets::is_complete(QavraMediaCodec codec) const {
  return !sps.empty() && !pps.empty() && (codec != QAVRA_MEDIA_CODEC_H265 || !vps.empty());
}

Bytes make_sample(QavraMediaCodec codec, std::span<const AnnexBNal> units) {
  Bytes sample;
  for (const AnnexBNal unit : units) {
    if (!is_parameter_set(nal_kind(codec, unit))) append_length_prefixed(sample, unit);
  }
  return sample;
}

}  // namespace qavra::platform
