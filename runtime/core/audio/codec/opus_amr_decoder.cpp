/*
 * Decodes Opus and AMR-NB through one state type, whose codec is chosen when it is opened. A
 * packet is checked against the codec and the format, decoded by FfmpegDecoder and brought to the
 * caller's 16-bit format by Resampler. The stream functions keep a state from packet to packet, so
 * samples that the resampler holds back come out later. The one-shot functions make a state for a
 * single packet and drop it.
 */
#include <algorithm>
#include <array>

#include "audio/codec/codecs.h"
#include "audio/codec/ffmpeg_codec.h"
#include "audio/codec/resampler.h"
#include "audio/format.h"

using namespace qavra::audio;

enum class AudioFfmpegCodec { kOpus, kAmrNb };

namespace {

// Opus is decoded at 48 kHz whatever rate the caller wants, and the Resampler makes up the
// difference.
constexpr uint32_t kOpusRateHz = 48000;

/// By frame type, header byte included. Higher types are comfort noise and "no data".
constexpr std::array<size_t, 8> kAmrNbStorageFrameBytesByFt = {13, 14, 16, 18, 20, 21, 27, 32};

/// 1275 bytes bound a frame, not a packet: one of several frames, up to 120 ms, may be larger. The decoder judges it.
bool is_opus_packet(const QavraAudioEncodedFrame* in) {
  return qavra_audio_is_valid_encoded_frame(in, QAVRA_MEDIA_CODEC_OPUS);
}

// Bits 3 to 6 of the header give the type, and bit 2 is not looked at. A header of 0x3c has clear
// padding bits and type 7, so the frame must be 32 bytes long. Types 8 to 15 fail the bounds test
// before the table is read.
bool is_amr_nb_speech_frame(const QavraAudioEncodedFrame* in) {
  if (!qavra_audio_is_valid_encoded_frame(in, QAVRA_MEDIA_CODEC_AMR_NB)) return false;
  constexpr uint8_t kPaddingBits = 0b1000'0011;
  const uint8_t header = in->data[0];
  const size_t type = header >> 3;
  return (header & kPaddingBits) == 0 && type < kAmrNbStorageFrameBytesByFt.size() &&
         in->size == kAmrNbStorageFrameBytesByFt[type];
}

// kSilence fills the place of samples that the resampler still holds back; kNone gives a shorter
// frame instead.
enum class Padding { kNone, kSilence };

}  // namespace

struct AudioFfmpegDecoderState {
 public:
  // codec_ is set first because is_opus() picks both the format check and the setup from it.
  QavraError open(AudioFfmpegCodec codec, const QavraAudioFormat* format) {
    codec_ = codec;
    if (!(is_opus() ? qavra_audio_is_supported_format(format) : qavra_audio_is_supported_amr_nb_format(format))) {
      return QAVRA_ERROR_INVALID_ARGUMENT;
    }
    return ffmpeg_.open({.codec = is_opus() ? AV_CODEC_ID_OPUS : AV_CODEC_ID_AMR_NB,
                         .format = *format,
                         .coded_rate_hz = is_opus() ? kOpusRateHz : format->sample_rate_hz,
                         .create_operation = "opus_amr_decoder_create",
                         .decode_operation = "opus_amr_decode"});
  }

  QavraError decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity, QavraAudioPcmFrame* out_frame,
                    Padding padding) {
    if (!accepts(in) || !out || !out_frame || capacity < required_capacity()) return QAVRA_ERROR_INVALID_ARGUMENT;
    if (const QavraError error = ffmpeg_.decode(*in)) return error;
    // A frame without samples is treated like a damaged packet, so the decoder is renewed here
    // too.
    if (ffmpeg_.frame().nb_samples <= 0) return ffmpeg_.reject_packet();

    Resampler::Counts counts{};
    if (const QavraError error = resampler_.convert(ffmpeg_, {out, capacity / sizeof(int16_t)}, counts)) return error;
    const size_t channels = in->format.channels;
    // Counts are per channel and the span is over all channels. If 320 stereo samples are expected
    // and 304 converted, kSilence gives a span of 640 with zeros from 608 on. With kNone the span
    // ends at 608 and the fill below has nothing to do.
    const std::span<int16_t> samples(out,
                                     channels * (padding == Padding::kSilence ? counts.expected : counts.converted));
    std::ranges::fill(samples.subspan(channels * counts.converted), 0);
    *out_frame = make_pcm_frame(in->format, samples, in->pts_us);
    return QAVRA_ERROR_OK;
  }

 private:
  bool is_opus() const { return codec_ == AudioFfmpegCodec::kOpus; }

  // The format is fixed at open, as the decoder and the resampler are built for it. A stream that
  // changes its format needs a new object.
  bool accepts(const QavraAudioEncodedFrame* in) const {
    return (is_opus() ? is_opus_packet(in) : is_amr_nb_speech_frame(in)) && in->format == ffmpeg_.format();
  }

  // Asks for the room of the longest packet, not of the one at hand, so a buffer is refused before
  // anything is decoded. Opus at 48000 Hz needs 5760 samples per channel even for a 20 ms packet.
  size_t required_capacity() const {
    const QavraAudioFormat& format = ffmpeg_.format();
    return qavra_audio_pcm_byte_count(&format,
                                      is_opus() ? max_opus_frame_samples(format.sample_rate_hz) : kAmrNbFrameSamples);
  }

  AudioFfmpegCodec codec_{};
  FfmpegDecoder ffmpeg_;
  Resampler resampler_;
};

namespace {

// The state is opened with the packet's own format, so `in` is tested before its format is used.
// Nothing carries over from one call to the next.
QavraError decode_once(AudioFfmpegCodec codec, const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                       QavraAudioPcmFrame* out_frame, Padding padding) {
  if (!in) return QAVRA_ERROR_INVALID_ARGUMENT;
  AudioFfmpegDecoderState decoder;
  if (const QavraError error = decoder.open(codec, &in->format)) return error;
  return decoder.decode(in, out, capacity, out_frame, padding);
}

}  // namespace

QavraError qavra_audio_opus_decoder_create(const QavraAudioFormat* format, QavraAudioOpusDecoder** out) {
  return create_codec(out, AudioFfmpegCodec::kOpus, format);
}

// No silence is added here: the samples held back follow with the next packet, and padding would
// put a gap into the stream.
QavraError qavra_audio_opus_decoder_decode(QavraAudioOpusDecoder* decoder, const QavraAudioEncodedFrame* in,
                                           int16_t* out, size_t capacity, QavraAudioPcmFrame* out_frame) {
  return decoder ? decoder->decode(in, out, capacity, out_frame, Padding::kNone) : QAVRA_ERROR_INVALID_ARGUMENT;
}

void qavra_audio_opus_decoder_destroy(QavraAudioOpusDecoder* decoder) { delete decoder; }

QavraError qavra_audio_opus_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                   QavraAudioPcmFrame* out_frame) {
  // No later packet will bring out what the resampler holds back, so silence keeps the frame at
  // its full length.
  return decode_once(AudioFfmpegCodec::kOpus, in, out, capacity, out_frame, Padding::kSilence);
}

QavraError qavra_audio_amr_decoder_create(const QavraAudioFormat* format, QavraAudioAmrDecoder** out) {
  return create_codec(out, AudioFfmpegCodec::kAmrNb, format);
}

// Both decoder names stand for the same type, and the codec stored at open selects the checks, so
// the Opus function serves AMR as well.
QavraError qavra_audio_amr_decoder_decode(QavraAudioAmrDecoder* decoder, const QavraAudioEncodedFrame* in, int16_t* out,
                                          size_t capacity, QavraAudioPcmFrame* out_frame) {
  return qavra_audio_opus_decoder_decode(decoder, in, out, capacity, out_frame);
}

void qavra_audio_amr_decoder_destroy(QavraAudioAmrDecoder* decoder) { qavra_audio_opus_decoder_destroy(decoder); }

QavraError qavra_audio_amr_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                  QavraAudioPcmFrame* out_frame) {
  return decode_once(AudioFfmpegCodec::kAmrNb, in, out, capacity, out_frame, Padding::kNone);
}
