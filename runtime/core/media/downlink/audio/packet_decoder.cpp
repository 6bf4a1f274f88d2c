/*
 * Turns one encoded packet into interleaved 16-bit samples. G.711 A-law and PCM need no state and
 * are handled directly, while AAC, Opus and AMR go through a decoder that is kept between packets.
 * Every path but PCM ends in one shared helper, which checks the result and trims the buffer.
 */
#include "media/downlink/audio/packet_decoder.h"

#include <cstring>

#include "audio/format.h"

namespace qavra::media {
namespace {

using Samples = std::vector<int16_t>;

/// `decode` takes the arguments of a one-shot decoder.
template <typename Decode>
std::optional<Samples> decode_at_most(size_t max_samples, const QavraAudioEncodedFrame& frame, Decode decode) {
  // Sized for the largest possible result and cut down afterwards. The capacity is passed to the
  // decoder in bytes, not samples.
  Samples samples(max_samples);
  QavraAudioPcmFrame decoded{};
  // An error, an empty result or another channel count than the packet claims all give nothing.
  // The count matters because later steps split the interleaved samples by the packet's format.
  if (decode(&frame, samples.data(), samples.size() * sizeof(int16_t), &decoded) != QAVRA_ERROR_OK ||
      decoded.samples_per_channel == 0 || decoded.format.channels != frame.format.channels) {
    return std::nullopt;
  }
  samples.resize(size_t{decoded.samples_per_channel} * decoded.format.channels);
  return samples;
}

std::optional<Samples> downlink_audio_decode_g711a_packet(const QavraAudioEncodedFrame& frame) {
  // A-law has one byte per sample, so the byte count is the sample count over all channels: 160
  // bytes give at most 160 samples.
  return decode_at_most(frame.size, frame, qavra_audio_g711a_decode);
}

Samples copy_pcm(const QavraAudioEncodedFrame& frame) {
  // Rounds down, so an odd last byte is left out: 5 bytes give 2 samples. The copy also spares the
  // payload from having to be aligned for 16-bit reads.
  Samples samples(frame.size / sizeof(int16_t));
  std::memcpy(samples.data(), frame.data, samples.size() * sizeof(int16_t));
  return samples;
}

// Makes a decoder when there is none or the format has changed, then decodes with it. If making
// one fails, the state stays as it was, so a packet in the former format can still use the former
// decoder.
template <auto Create, auto Decode, typename State>
std::optional<Samples> decode_with(State& state, const QavraAudioEncodedFrame& frame, size_t max_samples_per_channel) {
  if (!state.decoder || state.format != frame.format) {
    typename decltype(state.decoder)::pointer created = nullptr;
    if (Create(&frame.format, &created) != QAVRA_ERROR_OK) return std::nullopt;
    state.decoder.reset(created);
    state.format = frame.format;
  }
  // The limit is per channel, so it is multiplied by the channel count. The lambda puts the kept
  // decoder in front of the arguments, which gives it the shape of a one-shot decoder.
  auto samples = decode_at_most(max_samples_per_channel * frame.format.channels, frame,
                                [&](auto... arguments) { return Decode(state.decoder.get(), arguments...); });
  // A decoder that failed may be left in a bad state, so it is dropped and the next packet starts
  // with a new one.
  if (!samples) state.decoder.reset();
  return samples;
}

}  // namespace

std::optional<Samples> DownlinkAudioPacketDecoder::decode(const QavraMediaEncodedPacket& packet) {
  // Borrows the packet's payload without copying, so the frame must not outlive the packet.
  const QavraAudioEncodedFrame frame{.codec = packet.codec,
                                     .format = packet.audio_format,
                                     .pts_us = packet.pts_us,
                                     .data = packet.payload.data(),
                                     .size = packet.payload.size()};
  switch (frame.codec) {
    case QAVRA_MEDIA_CODEC_G711A: return downlink_audio_decode_g711a_packet(frame);
    case QAVRA_MEDIA_CODEC_PCM: return copy_pcm(frame);
    case QAVRA_MEDIA_CODEC_AAC:
      return decode_with<qavra_audio_aac_decoder_create, qavra_audio_aac_decoder_decode>(aac_, frame,
                                                                                         audio::kAacFrameSamples);
    case QAVRA_MEDIA_CODEC_OPUS:
      return decode_with<qavra_audio_opus_decoder_create, qavra_audio_opus_decoder_decode>(
          opus_, frame, audio::max_opus_frame_samples(frame.format.sample_rate_hz));
    case QAVRA_MEDIA_CODEC_AMR_NB:
      return decode_with<qavra_audio_amr_decoder_create, qavra_audio_amr_decoder_decode>(amr_, frame,
                                                                                         audio::kAmrNbFrameSamples);
    // An unknown codec gives nothing, which the worker treats like any other packet that cannot be
    // decoded.
    default: return std::nullopt;
  }
}

}  // namespace qavra::media
