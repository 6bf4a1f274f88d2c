/*
 * One-shot audio codecs: each call converts one frame and keeps nothing.
 *
 * Every function writes into the caller's buffer `out` of `capacity` bytes and, on success, fills `out_frame` so that
 * it points into that buffer and carries the input's format and time. They need no qavra_init and may run on any number
 * of threads at once. A NULL pointer, an invalid frame or a frame of another codec gives QAVRA_ERROR_INVALID_ARGUMENT,
 * and so does a capacity below the one that the function names.
 */
#ifndef QAVRA_AUDIO_CODEC_H
#define QAVRA_AUDIO_CODEC_H

#include <qavra/error.h>
#include <qavra/media.h>

QAVRA_BEGIN_DECLS

/**
 * Encodes exactly 1024 samples per channel as one raw AAC-LC packet, at 32 kbit/s per channel.
 * QAVRA_ERROR_AUDIO_ENCODER_RUNTIME_FAILED when encoding fails or the packet does not fit.
 *
 * AAC frames overlap, and a fresh encoder's first packet holds only the lead-in to its input. A run of these packets is
 * therefore no usable stream: to send AAC, use an audio input or uplink.
 */
QAVRA_API QavraError qavra_audio_aac_encode(const QavraAudioPcmFrame* in, void* out, size_t capacity,
                                            QavraAudioEncodedFrame* out_frame);

/**
 * Decodes one raw AAC-LC packet to 1024 samples per channel, which `out` must hold.
 * QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED for a damaged packet.
 */
QAVRA_API QavraError qavra_audio_aac_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                            QavraAudioPcmFrame* out_frame);

/** Encodes to G.711 A-law. `out` must hold one byte per sample. */
QAVRA_API QavraError qavra_audio_g711a_encode(const QavraAudioPcmFrame* in, uint8_t* out, size_t capacity,
                                              QavraAudioEncodedFrame* out_frame);

/** Decodes G.711 A-law. `out` must hold one sample per payload byte. */
QAVRA_API QavraError qavra_audio_g711a_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                              QavraAudioPcmFrame* out_frame);

/**
 * Decodes one Opus packet, of one frame or of several up to 120 ms in all. `out` must hold 120 ms. The last samples,
 * which a fresh resampler holds back, are replaced by silence. QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED for a damaged
 * packet.
 */
QAVRA_API QavraError qavra_audio_opus_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                             QavraAudioPcmFrame* out_frame);

/**
 * Decodes one AMR-NB speech frame (8000 Hz, mono) in storage format, header byte included. `out` must hold 160 samples.
 * Comfort-noise and no-data frames count as invalid. QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED for a damaged frame.
 */
QAVRA_API QavraError qavra_audio_amr_decode(const QavraAudioEncodedFrame* in, int16_t* out, size_t capacity,
                                            QavraAudioPcmFrame* out_frame);

QAVRA_END_DECLS

#endif /* QAVRA_AUDIO_CODEC_H */
