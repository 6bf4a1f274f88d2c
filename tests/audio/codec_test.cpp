/*
 * Tests the audio format checks, encoders and decoders through their C functions. Reference
 * packets and samples come from the test support's encode_audio() and decode_audio(), so each
 * direction is judged by another coder and not by its own counterpart. Lossy results cannot be
 * compared sample by sample: sweep() makes a signal, worst_channel() finds it again in the decoded
 * sound, and the tests put bounds on its signal-to-noise ratio and delay. Decoder hides which
 * stateful decoder object is under test and keeps it alive across calls, since some cases ask what
 * a bad packet does to the following ones.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "audio/codec/codecs.h"
#include "audio/format.h"
#include "support/audio_packets.h"
#include "support/log_capture.h"

namespace qavra::test {
namespace {

using audio::kAacFrameSamples;
using audio::make_pcm_frame;

constexpr QavraAudioFormat kNarrowMono{8000, 1, 16};
constexpr QavraAudioFormat kNarrowStereo{8000, 2, 16};
constexpr QavraAudioFormat kWideMono{16000, 1, 16};
constexpr QavraAudioFormat kWideStereo{16000, 2, 16};

constexpr QavraMediaCodec kG711 = QAVRA_MEDIA_CODEC_G711A;
constexpr QavraMediaCodec kAac = QAVRA_MEDIA_CODEC_AAC;
constexpr QavraMediaCodec kOpus = QAVRA_MEDIA_CODEC_OPUS;
constexpr QavraMediaCodec kAmr = QAVRA_MEDIA_CODEC_AMR_NB;

/// Rises on the left and falls on the right, so that swapped channels show.
Samples sweep(const QavraAudioFormat& format, double seconds = 1.024) {
  // The default 1.024 seconds is a whole number of 1024-sample AAC frames at both rates: 8 at 8000
  // Hz and 16 at 16000 Hz.
  const Samples left = chirp(format.sample_rate_hz, 200, 1500, seconds);
  return format.channels == 1 ? left : interleave(left, chirp(format.sample_rate_hz, 1500, 200, seconds));
}

// Taking the minimum lets a single silent or swapped channel fail the test, where an average could
// hide it. The delay returned is that of the same channel.
Match worst_channel(const QavraAudioFormat& format, SampleSpan original, SampleSpan decoded) {
  std::vector<Match> matches;
  for (uint32_t i = 0; i < format.channels; ++i) {
    matches.push_back(
        find_sound(channel_of(original, i, format.channels), channel_of(decoded, i, format.channels), 1100));
  }
  return std::ranges::min(matches, {}, &Match::snr_db);
}

/// One of the decoder objects, with the smallest buffer that it accepts.
class Decoder {
 public:
  // The sizes are samples per channel of the longest output: 1024 for an AAC frame, 120 ms for
  // Opus (1920 at 16000 Hz), and 160 for the 20 ms of AMR at 8000 Hz. A codec other than AAC and
  // Opus gets the AMR decoder.
  Decoder(QavraMediaCodec codec, const QavraAudioFormat& format) : codec_(codec), format_(format) {
    if (codec == kAac) {
      bind(qavra_audio_aac_decoder_create, qavra_audio_aac_decoder_decode, qavra_audio_aac_decoder_destroy, 1024);
    } else if (codec == kOpus) {
      bind(qavra_audio_opus_decoder_create, qavra_audio_opus_decoder_decode, qavra_audio_opus_decoder_destroy,
           format.sample_rate_hz * 120 / 1000);
    } else {
      bind(qavra_audio_amr_decoder_create, qavra_audio_amr_decoder_decode, qavra_audio_amr_decoder_destroy, 160);
    }
  }

  QavraError decode(const QavraAudioEncodedFrame& in) { return decode_(in); }
  QavraError decode(const AudioPacket& packet) { return decode(audio_frame(codec_, format_, packet)); }

  Samples decode_all(const std::vector<AudioPacket>& packets) {
    Samples all;
    int64_t pts_us = 0;
    for (const AudioPacket& packet : packets) {
      EXPECT_EQ(decode(audio_frame(codec_, format_, packet, ++pts_us)), QAVRA_ERROR_OK) << "packet " << pts_us;
      EXPECT_TRUE(qavra_audio_is_valid_pcm_frame(&frame_));
      EXPECT_EQ(frame_.pts_us, pts_us);
      // The frame points into buffer_, which the next decode overwrites, so the samples are copied
      // out at once.
      std::ranges::copy(audio::samples_of(frame_), std::back_inserter(all));
    }
    return all;
  }

 private:
  template <typename Object>
  void bind(QavraError (*create)(const QavraAudioFormat*, Object**), auto decode_frame, auto destroy, size_t samples) {
    Object* created = nullptr;
    EXPECT_EQ(create(&format_, &created), QAVRA_ERROR_OK);
    buffer_.resize(samples * format_.channels);
    // std::function needs a copyable target, hence a shared_ptr with the C destroy function as its
    // deleter. The closure also holds `this` and writes to buffer_ and frame_, so a Decoder must
    // stay where it was built.
    decode_ = [=, this, object = std::shared_ptr<Object>(created, destroy)](const QavraAudioEncodedFrame& in) {
      return decode_frame(object.get(), &in, buffer_.data(), buffer_.size() * sizeof(int16_t), &frame_);
    };
  }

  QavraMediaCodec codec_;
  QavraAudioFormat format_;
  Samples buffer_;
  QavraAudioPcmFrame frame_{};
  std::function<QavraError(const QavraAudioEncodedFrame&)> decode_;
};

// Both want whole blocks of 10 ms: 160 samples at 16000 Hz are one block, 320 are two and so fit
// playout only, and 120 at 8000 Hz are 15 ms and fit neither. The other refusals come from zero
// samples, the rate of 48000 Hz, three channels, 8-bit samples and an empty config.
TEST(Format, CaptureTakesOneBlockAndPlayoutAnyNumber) {
  const struct {
    QavraAudioIoConfig config;
    bool capture, playout;
  } cases[] = {
      {{16000, 2, 16, 160}, true, true}, {{16000, 1, 16, 320}, false, true}, {{8000, 1, 16, 240}, false, true},
      {{8000, 1, 16, 0}, false, false},  {{8000, 1, 16, 120}, false, false}, {{48000, 1, 16, 480}, false, false},
      {{8000, 3, 16, 80}, false, false}, {{8000, 1, 8, 80}, false, false},   {{}, false, false},
  };
  for (const auto& [config, capture, playout] : cases) {
    SCOPED_TRACE(testing::PrintToString(config));
    EXPECT_EQ(qavra_audio_is_valid_io_config(&config), capture);
    EXPECT_EQ(qavra_audio_is_valid_aout_config(&config), playout);
  }
}

// Each frame is checked against its own codec, so a refusal comes from the size or the format.
// G.711 takes a byte per sample, so stereo needs an even count; stereo PCM takes 4 bytes per pair
// of samples, so 8 pass and 6 do not. AMR allows narrow mono only, and a video codec is refused
// outright.
TEST(Format, AFramesSizeMustFitItsCodec) {
  const struct {
    QavraMediaCodec codec;
    QavraAudioFormat format;
    size_t size;
    bool valid;
  } cases[] = {
      {kG711, kNarrowStereo, 6, true},
      {kG711, kNarrowStereo, 7, false},
      {QAVRA_MEDIA_CODEC_PCM, kWideStereo, 8, true},
      {QAVRA_MEDIA_CODEC_PCM, kWideStereo, 6, false},
      {kOpus, kWideStereo, 1, true},
      {kAac, kWideMono, 0, false},
      {kAmr, kNarrowMono, 5, true},
      {kAmr, kWideMono, 32, false},
      {kAmr, kNarrowStereo, 32, false},
      {QAVRA_MEDIA_CODEC_H264, kNarrowMono, 8, false},
  };
  for (const auto& [codec, format, size, valid] : cases) {
    const uint8_t bytes[32] = {};
    const QavraAudioEncodedFrame frame{.codec = codec, .format = format, .data = bytes, .size = size};
    EXPECT_EQ(qavra_audio_is_valid_encoded_frame(&frame, codec), valid) << codec << " of " << size << " bytes";
  }
}

TEST(G711, AgreesWithAnotherCoderOnEveryCodeAndEverySample) {
  AudioPacket codes(256);
  std::iota(codes.begin(), codes.end(), 0);
  const QavraAudioEncodedFrame all_codes = audio_frame(kG711, kNarrowStereo, codes, 7);
  Samples decoded(256);
  QavraAudioPcmFrame pcm{};
  ASSERT_EQ(qavra_audio_g711a_decode(&all_codes, decoded.data(), 512, &pcm), QAVRA_ERROR_OK);
  EXPECT_EQ(decoded, decode_audio(kG711, kNarrowStereo, {codes}));
  EXPECT_THAT(pcm, testing::FieldsAre(kNarrowStereo, 128, 7, decoded.data(), 512));

  Samples samples(65536);
  // Counts through all 65536 values of a 16-bit sample, from -32768 to 32767.
  std::iota(samples.begin(), samples.end(), INT16_MIN);
  pcm = make_pcm_frame(kNarrowMono, samples, 9);
  AudioPacket encoded(samples.size());
  QavraAudioEncodedFrame frame{};
  EXPECT_EQ(qavra_audio_g711a_encode(&pcm, encoded.data(), 65535, &frame), QAVRA_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(qavra_audio_g711a_encode(&pcm, encoded.data(), 65536, &frame), QAVRA_ERROR_OK);
  // 65536 samples at 8000 Hz last 8192 ms, so the reference coder puts them all into one packet.
  EXPECT_EQ(encoded, encode_audio(kG711, kNarrowMono, samples, 8192).at(0));
  EXPECT_THAT(frame, testing::FieldsAre(kG711, kNarrowMono, 9, encoded.data(), 65536));
}

TEST(AacEncoder, MakesAStreamThatAnotherDecoderPlaysAtTheRightTimes) {
  for (const QavraAudioFormat& format : {kNarrowMono, kWideStereo}) {
    QavraAudioAacEncoder* created = nullptr;
    ASSERT_EQ(qavra_audio_aac_encoder_create(&format, &created), QAVRA_ERROR_OK);
    const audio::AacEncoder encoder(created);

    constexpr int64_t kStartUs = 5'000'000;
    // 1024 samples last 128000 us at 8000 Hz and 64000 us at 16000 Hz, both exact, so the expected
    // stamps do not drift.
    const int64_t frame_us = 1'024'000'000 / format.sample_rate_hz;
    const size_t frame_size = kAacFrameSamples * format.channels;
    Samples original = sweep(format, 2.048);
    std::vector<AudioPacket> packets;
    for (int64_t i = 0; i * frame_size < original.size(); ++i) {
      const auto in = make_pcm_frame(format, {&original[i * frame_size], frame_size}, kStartUs + i * frame_us);
      uint8_t buffer[4096];
      QavraAudioEncodedFrame out{};
      ASSERT_EQ(qavra_audio_aac_encoder_encode(encoder.get(), &in, buffer, sizeof buffer, &out), QAVRA_ERROR_OK);
      // The encoder holds back one frame: the first call succeeds with an empty packet, and from
      // then on each call yields one.
      ASSERT_EQ(out.size == 0, i == 0);
      if (out.size == 0) continue;
      // The first packet carries the stamp one frame before kStartUs, since `packets` is still
      // empty when it is checked; the second is stamped kStartUs itself.
      EXPECT_EQ(out.pts_us, kStartUs + (std::ssize(packets) - 1) * frame_us);
      packets.emplace_back(out.data, out.data + out.size);
    }

    const Match match = worst_channel(format, original, decode_audio(kAac, format, packets));
    EXPECT_GE(match.snr_db, 20);
    EXPECT_EQ(match.delay, kAacFrameSamples);  // The packet stamped kStartUs is the second.
  }
}

TEST(AacEncoder, OneShotTakesExactlyOneFrameAndGivesADecodablePacket) {
  Samples samples = sweep(kWideMono);
  uint8_t buffer[2048];
  QavraAudioEncodedFrame packet{};
  const auto encode = [&](size_t count, size_t capacity) {
    const QavraAudioPcmFrame in = make_pcm_frame(kWideMono, {samples.data(), count}, 42);
    return qavra_audio_aac_encode(&in, buffer, capacity, &packet);
  };
  // One sample too few and two whole frames are both refused as arguments, whereas an output
  // buffer that is too small gives a runtime error.
  EXPECT_EQ(encode(1023, sizeof buffer), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(2048, sizeof buffer), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(encode(1024, 8), QAVRA_ERROR_AUDIO_ENCODER_RUNTIME_FAILED);

  testing::internal::CaptureStderr();
  EXPECT_EQ(encode(1024, sizeof buffer), QAVRA_ERROR_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  QavraAudioPcmFrame pcm{};
  ASSERT_EQ(qavra_audio_aac_decode(&packet, samples.data(), 2048, &pcm), QAVRA_ERROR_OK);
  EXPECT_THAT(pcm, testing::FieldsAre(kWideMono, 1024, 42, samples.data(), 2048));
}

// packet_ms is handed to encode_audio(); the AAC rows leave it 0, as their frames have a fixed
// number of samples.
struct StreamCase {
  const char* name;
  QavraMediaCodec codec;
  QavraAudioFormat format;
  uint32_t packet_ms;
  double min_snr_db;
};

class Stream : public testing::TestWithParam<StreamCase> {};

INSTANTIATE_TEST_SUITE_P(Decoder, Stream,
                         testing::Values(StreamCase{"AacNarrowMono", kAac, kNarrowMono, 0, 20},
                                         StreamCase{"AacWideStereo", kAac, kWideStereo, 0, 20},
                                         StreamCase{"OpusWideStereo", kOpus, kWideStereo, 20, 15},
                                         StreamCase{"OpusLongestPackets", kOpus, kNarrowMono, 120, 10},
                                         StreamCase{"AmrNb", kAmr, kNarrowMono, 20, 3}),
                         [](const auto& test) { return test.param.name; });

TEST_P(Stream, DecodesToTheRightSoundBeforeAndAfterDamagedPackets) {
  const auto& [name, codec, format, packet_ms, min_snr_db] = GetParam();
  const Samples original = sweep(format);
  const std::vector<AudioPacket> packets = encode_audio(codec, format, original, packet_ms);
  Decoder decoder(codec, format);
  EXPECT_GE(worst_channel(format, original, decoder.decode_all(packets)).snr_db, min_snr_db);

  // Some damage cannot be told from sound, so not every such packet is refused.
  const LogCapture log;
  std::mt19937 random(1);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    AudioPacket damaged = packets[i % packets.size()];
    // Cycles through three kinds of damage: noise of full length, a real packet cut short, and
    // short noise. The new length lies between 1 and size - 1, so a cut packet is always shorter
    // and never empty.
    if (i % 3 != 0) damaged.resize(1 + random() % (damaged.size() - 1));
    // std::ref keeps one generator running; a copy would leave `random` where it was, and the
    // packets would repeat much of the same noise.
    if (i % 3 != 1) std::ranges::generate(damaged, std::ref(random));
    const QavraError error = decoder.decode(damaged);
    ASSERT_THAT(error,
                testing::AnyOf(QAVRA_ERROR_OK, QAVRA_ERROR_INVALID_ARGUMENT, QAVRA_ERROR_AUDIO_DECODER_RUNTIME_FAILED));
    if (error == QAVRA_ERROR_OK) continue;
    ++refused;
    // A refusal must leave the decoder usable at once, not only after some good packets or with a
    // new object.
    ASSERT_EQ(decoder.decode(packets[1]), QAVRA_ERROR_OK) << "after damaged packet " << i;
  }
  EXPECT_GT(refused, 50);
  // AAC and Opus must have met FFmpeg's refusal at least once, and AMR never.
  EXPECT_EQ(log.contains("_decode.avcodec_send_packet] failed ffmpeg_rc="), codec != kAmr);
  decoder.decode_all(packets);  // Lets the noise ring out.
  EXPECT_GE(worst_channel(format, original, decoder.decode_all(packets)).snr_db, min_snr_db);
}

TEST(OpusDecoder, TakesPacketsOfSeveralFramesThatTogetherExceedTheLargestFrame) {
  const Samples original = sweep(kWideStereo, 4);
  const std::vector<AudioPacket> packets = encode_audio(kOpus, kWideStereo, original, 120, 128000);
  // 1275 bytes is the limit for one Opus frame, but a 120 ms packet holds several. At 128000 bit/s
  // it comes to about 1920 bytes, and the count makes sure that enough packets really exceed the
  // limit.
  ASSERT_GT(std::ranges::count_if(packets, [](const AudioPacket& packet) { return packet.size() > 1275; }), 10);
  Decoder decoder(kOpus, kWideStereo);
  EXPECT_GE(worst_channel(kWideStereo, original, decoder.decode_all(packets)).snr_db, 15);
}

TEST(AacDecoder, StaysInStepAfterAPacketOfAnotherFormatOrWithTwoFrames) {
  const Samples original = sweep(kWideStereo);
  const std::vector<AudioPacket> packets = encode_audio(kAac, kWideStereo, original);
  Decoder decoder(kAac, kWideStereo);

  EXPECT_EQ(decoder.decode(audio_frame(kAac, kWideMono, packets[0])), QAVRA_ERROR_INVALID_ARGUMENT);

  AudioPacket doubled = packets[0];
  doubled.insert(doubled.end(), packets[0].begin(), packets[0].end());
  EXPECT_EQ(decoder.decode(doubled), QAVRA_ERROR_OK);
  // If the second frame of the doubled packet stayed queued, all later sound would come a frame
  // late, and the delay would exceed 1024.
  const Match match = worst_channel(kWideStereo, original, decoder.decode_all(packets));
  EXPECT_EQ(match.delay, kAacFrameSamples);
  EXPECT_GE(match.snr_db, 20);
}

TEST(OpusDecoder, OnlyTheOneShotPadsWhatTheResamplerHoldsBack) {
  const AudioPacket packet = encode_audio(kOpus, kWideMono, sweep(kWideMono)).at(5);
  Samples expected = Decoder(kOpus, kWideMono).decode_all({packet});

  const QavraAudioEncodedFrame in = audio_frame(kOpus, kWideMono, packet);
  // Filled with 1 so that samples which the decoder leaves unwritten differ from the zeros that
  // expected.resize() appends. 1920 samples are 120 ms, the longest packet, and take 3840 bytes.
  Samples padded(1920, 1);
  QavraAudioPcmFrame out{};
  ASSERT_EQ(qavra_audio_opus_decode(&in, padded.data(), 3840, &out), QAVRA_ERROR_OK);
  ASSERT_GT(out.samples_per_channel, expected.size());
  expected.resize(out.samples_per_channel);
  padded.resize(out.samples_per_channel);
  EXPECT_EQ(padded, expected);
}

// Capacities sit at the exact need or one byte below it: 320 bytes for 160 AMR samples, 7680 for
// 1920 stereo Opus samples, 4096 for 1024 stereo AAC samples, 200 for 100 G.711 bytes. Rows
// without a last value are refused. The row at 44100 Hz has ample room, so its refusal is not
// about space.
TEST(OneShotDecoders, RefuseWhatIsNotAFrameOfTheirsOrDoesNotFit) {
  const struct {
    const char* what;
    decltype(&qavra_audio_aac_decode) decode;
    QavraMediaCodec codec;
    QavraAudioFormat format;
    uint8_t fill;
    size_t size, capacity;
    bool accepted;
  } cases[] = {
      {"speech", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x3c, 32, 320, true},
      {"slowest speech", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x04, 13, 320, true},
      {"short of its type", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x3c, 31, 320},
      {"padding bit", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x3d, 32, 320},
      {"comfort noise", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x44, 6, 320},
      {"no data", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x7c, 1, 320},
      {"small buffer", qavra_audio_amr_decode, kAmr, kNarrowMono, 0x3c, 32, 319},
      {"largest frame", qavra_audio_opus_decode, kOpus, kWideStereo, 0xf8, 1275, 7680, true},
      {"small buffer", qavra_audio_opus_decode, kOpus, kWideStereo, 0xf8, 100, 7679},
      {"another codec", qavra_audio_opus_decode, kAac, kWideStereo, 0xf8, 100, 7680},
      {"small buffer", qavra_audio_aac_decode, kAac, kWideStereo, 0, 100, 4095},
      {"unsupported rate", qavra_audio_aac_decode, kAac, {44100, 1, 16}, 0, 100, 4096},
      {"small buffer", qavra_audio_g711a_decode, kG711, kNarrowMono, 0, 100, 199},
  };
  for (const auto& [what, decode, codec, format, fill, size, capacity, accepted] : cases) {
    const AudioPacket packet(size, fill);
    const QavraAudioEncodedFrame in = audio_frame(codec, format, packet);
    Samples buffer(capacity / 2);
    QavraAudioPcmFrame out{};
    EXPECT_EQ(decode(&in, buffer.data(), capacity, &out), accepted ? QAVRA_ERROR_OK : QAVRA_ERROR_INVALID_ARGUMENT)
        << "codec " << codec << ": " << what;
    EXPECT_EQ(decode(nullptr, buffer.data(), capacity, &out), QAVRA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(decode(&in, nullptr, capacity, &out), QAVRA_ERROR_INVALID_ARGUMENT);
  }
}

}  // namespace
}  // namespace qavra::test
