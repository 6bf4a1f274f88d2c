/*
 * Encodes PCM blocks as PCM, G.711 A-law or AAC. The first two give a frame for each block, while
 * AAC gathers samples across calls until a frame is full. Encoded bytes go into a buffer that
 * later calls reuse, and PCM output points at the block's own samples, so a result must be used
 * before either changes.
 */
#include "media/uplink/audio_block_encoder.h"

#include <utility>

#include "audio/format.h"

namespace qavra::media {

QavraError AudioBlockEncoder::encode(QavraMediaCodec codec, const QavraAudioPcmFrame& block, Output& out) {
  // An empty frame returned without an error means that AAC has no output yet.
  out = {};
  if (codec != QAVRA_MEDIA_CODEC_AAC) aac_ = {};  // What it holds would be stale by the time AAC is chosen again.
  if (codec == QAVRA_MEDIA_CODEC_PCM) {
    out.frame = {.codec = codec,
                 .format = block.format,
                 .pts_us = block.pts_us,
                 .data = reinterpret_cast<const uint8_t*>(block.data),
                 .size = block.size_bytes};
    return QAVRA_ERROR_OK;
  }
  const QavraError error = codec == QAVRA_MEDIA_CODEC_AAC ? encode_aac(block, out) : encode_g711a(block, out);
  return error ? QAVRA_ERROR_AUDIO_ENCODER_RUNTIME_FAILED : QAVRA_ERROR_OK;
}

QavraError AudioBlockEncoder::encode_g711a(const QavraAudioPcmFrame& block, Output& out) {
  // A-law takes one byte per sample, so 160 samples need 160 bytes.
  bytes_.resize(audio::samples_of(block).size());
  return qavra_audio_g711a_encode(&block, bytes_.data(), bytes_.size(), &out.frame);
}

QavraError AudioBlockEncoder::encode_aac(const QavraAudioPcmFrame& block, Output& out) {
  if (!aac_.encoder || aac_.format != block.format) {
    QavraAudioAacEncoder* created = nullptr;
    if (const QavraError error = qavra_audio_aac_encoder_create(&block.format, &created)) return error;
    // Also drops the gathered samples, which are in the old format and cannot be joined with the
    // new ones.
    aac_ = {.format = block.format, .encoder = audio::AacEncoder(created)};
  }
  std::vector<int16_t>& gathered = aac_.gathered;
  // Counted back from the newest block, so that a block that was dropped does not shift all later times.
  const int64_t start_us = block.pts_us - audio::duration_us(block.format, gathered.size());
  const auto samples = audio::samples_of(block);
  gathered.insert(gathered.end(), samples.begin(), samples.end());
  const size_t frame_samples = size_t{audio::kAacFrameSamples} * block.format.channels;
  if (gathered.size() < frame_samples) return QAVRA_ERROR_OK;

  const QavraAudioPcmFrame input = audio::make_pcm_frame(block.format, {gathered.data(), frame_samples}, start_us);
  bytes_.resize(input.size_bytes);
  const QavraError error =
      qavra_audio_aac_encoder_encode(aac_.encoder.get(), &input, bytes_.data(), bytes_.size(), &out.frame);
  // Removed even if encoding failed, so that the same samples are not tried again.
  gathered.erase(gathered.begin(), gathered.begin() + static_cast<ptrdiff_t>(frame_samples));
  // The encoder may take in a frame before it puts any out, so only its first output that is not
  // empty is marked.
  if (out.frame.size != 0) out.lead_in = !std::exchange(aac_.has_begun, true);
  return error;
}

}  // namespace qavra::media
