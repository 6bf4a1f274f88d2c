/// ITU-T G.711 A-law. A code is a sign bit and one of 128 levels, with every other bit inverted.
#include <qavra/audio_codec.h>

#include <algorithm>
#include <array>

#include "audio/format.h"

using namespace qavra::audio;

namespace {

constexpr int kInvertedBits = 0x55;
constexpr int kPositive = 0x80;
constexpr int kTopLevel = 0x7f;

/// The encoder ignores a sample's two lowest bits, which keeps its table at 16 KiB.
constexpr int kTableStep = 4;
constexpr int kTableZero = -INT16_MIN / kTableStep;
using EncodeTable = std::array<uint8_t, 2 * kTableZero>;

// The upper three bits of a level pick a segment, the lower four a step in it. Segments 0 and 1
// have steps of 16, and each later one doubles them. Level 47 is step 15 of segment 2: (30 + 33)
// << 4 = 1008. Level 127 gives 32256, which fits int16_t with either sign.
constexpr int magnitude_of(int level) {
  const int segment = level >> 4;
  const int mantissa = level & 15;
  return segment == 0 ? 16 * mantissa + 8 : (2 * mantissa + 33) << (segment + 2);
}

/// The midpoint between a level and the next, in table steps.
constexpr int threshold_above(int level) {
  return (magnitude_of(level) + magnitude_of(level + 1) + kTableStep) / (2 * kTableStep);
}

// Walks up from zero and fills both signs at once. Thresholds lie at least four steps apart, so
// one rise per step keeps up. At zero both writes hit the same entry and the positive code stays.
constexpr EncodeTable make_encode_table() {
  EncodeTable table{};
  int level = 0;
  for (int steps = 0; steps < kTableZero; ++steps) {
    if (level < kTopLevel && threshold_above(level) <= steps) ++level;
    table[kTableZero - steps] = static_cast<uint8_t>(level ^ kInvertedBits);
    table[kTableZero + steps] = static_cast<uint8_t>((kPositive | level) ^ kInvertedBits);
  }
  // The loop stops at kTableZero - 1, so entry 0, for samples -32768 to -32765, takes its
  // neighbour's code.
  table[0] = table[1];
  return table;
}

constexpr EncodeTable kEncodeTable = make_encode_table();

// Sample 1000 falls in entry 33768 / 4 = 8442, 250 steps above zero. Level 47 starts at step 248,
// so the code is (0x80 | 0x2f) ^ 0x55 = 0xfa, which expand turns into 1008.
uint8_t compress(int16_t sample) { return kEncodeTable[(sample - INT16_MIN) / kTableStep]; }

// kInvertedBits leaves bit 7 alone, so the sign can be read from the raw code.
int16_t expand(uint8_t code) {
  const int magnitude = magnitude_of((code ^ kInvertedBits) & kTopLevel);
  return static_cast<int16_t>(code & kPositive ? magnitude : -magnitude);
}

}  // namespace

QavraError qavra_audio_g711a_encode(const QavraAudioPcmFrame* in, uint8_t* out, size_t capacity,
                                    QavraAudioEncodedFrame* out_frame) {
  if (!qavra_audio_is_valid_pcm_frame(in) || !out || !out_frame) return QAVRA_ERROR_INVALID_ARGUMENT;
  const std::span<const int16_t> samples = samples_of(*in);
  if (capacity < samples.size()) return QAVRA_ERROR_INVALID_ARGUMENT;

  std::ranges::transform(samples, out, compress);
  *out_frame = {.codec = QAVRA_MEDIA_CODEC_G711A,
                .format = in->format,
                .pts_us = in->pts_us,
                .data = out,
                .size = samples.size()};
  return QAVRA_ERROR_OK;
}

QavraError qavra_audio_g711a_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                    QavraAudioPcmFrame* out_frame) {
  // Dividing the capacity instead of doubling in->size rules out overflow, and an odd last byte
  // does not count.
  if (!qavra_audio_is_valid_encoded_frame(in, QAVRA_MEDIA_CODEC_G711A) || !out || !out_frame ||
      capacity / sizeof(int16_t) < in->size) {
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  std::transform(in->data, in->data + in->size, out, expand);
  *out_frame = make_pcm_frame(in->format, {out, in->size}, in->pts_us);
  return QAVRA_ERROR_OK;
}
