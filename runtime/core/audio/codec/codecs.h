/// The codec objects that a pipeline keeps for the life of a stream. Their arguments and errors are those of the
/// one-shot functions in <qavra/audio_codec.h>. One thread at a time uses an object, it accepts only frames of the
/// format that it was made for, and it stays usable after a failure. Create leaves `out` NULL on failure; destroy
/// accepts NULL.
#pragma once

#include <qavra/audio_codec.h>

#include "foundation/ownership.h"

struct QavraAudioAacEncoder;
struct QavraAudioAacDecoder;
struct AudioFfmpegDecoderState;
using QavraAudioOpusDecoder = AudioFfmpegDecoderState;
using QavraAudioAmrDecoder = AudioFfmpegDecoderState;

QavraError qavra_audio_aac_encoder_create(const QavraAudioFormat* format, QavraAudioAacEncoder** out);

/// Takes kAacFrameSamples per channel. The first call succeeds with `out_frame->size` 0, and every later one gives one
/// packet. A packet's time is that of the sound it decodes to, which is the input of two calls before. The very first
/// packet is the lead-in, one frame before the first input.
QavraError qavra_audio_aac_encoder_encode(QavraAudioAacEncoder* encoder, const QavraAudioPcmFrame* in, void* out,
                                          size_t capacity, QavraAudioEncodedFrame* out_frame);
void qavra_audio_aac_encoder_destroy(QavraAudioAacEncoder* encoder);

QavraError qavra_audio_aac_decoder_create(const QavraAudioFormat* format, QavraAudioAacDecoder** out);
QavraError qavra_audio_aac_decoder_decode(QavraAudioAacDecoder* decoder, const QavraAudioEncodedFrame* in, int16_t* out,
                                          size_t capacity, QavraAudioPcmFrame* out_frame);
void qavra_audio_aac_decoder_destroy(QavraAudioAacDecoder* decoder);

QavraError qavra_audio_opus_decoder_create(const QavraAudioFormat* format, QavraAudioOpusDecoder** out);

/// The first packet yields a few samples less than it holds, which follow with the next one.
QavraError qavra_audio_opus_decoder_decode(QavraAudioOpusDecoder* decoder, const QavraAudioEncodedFrame* in,
                                           int16_t* out, size_t capacity, QavraAudioPcmFrame* out_frame);
void qavra_audio_opus_decoder_destroy(QavraAudioOpusDecoder* decoder);

QavraError qavra_audio_amr_decoder_create(const QavraAudioFormat* format, QavraAudioAmrDecoder** out);
QavraError qavra_audio_amr_decoder_decode(QavraAudioAmrDecoder* decoder, const QavraAudioEncodedFrame* in, int16_t* out,
                                          size_t capacity, QavraAudioPcmFrame* out_frame);
void qavra_audio_amr_decoder_destroy(QavraAudioAmrDecoder* decoder);

namespace qavra::audio {

inline constexpr uint32_t kAacFrameSamples = 1024;
inline constexpr uint32_t kAmrNbFrameSamples = 160;

/// The samples per channel of the longest Opus packet, 120 ms.
constexpr uint32_t max_opus_frame_samples(uint32_t rate) { return rate * 120 / 1000; }

using AacEncoder = Owned<QavraAudioAacEncoder, qavra_audio_aac_encoder_destroy>;
using AacDecoder = Owned<QavraAudioAacDecoder, qavra_audio_aac_decoder_destroy>;
using OpusDecoder = Owned<QavraAudioOpusDecoder, qavra_audio_opus_decoder_destroy>;
using AmrDecoder = Owned<QavraAudioAmrDecoder, qavra_audio_amr_decoder_destroy>;

}  // namespace qavra::audio
