// How late a downlink plays while its peer's stream stalls, bursts and changes its format, on a device that pulls in
// real time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "media/audio_rig.h"

namespace qavra::test {
namespace {

using Clock = std::chrono::steady_clock;

const bool kFullLength = std::getenv("QAVRA_TEST_SOAK") != nullptr;

/// A backlog above the latency controller's water mark is played out faster until it is down to that mark.
constexpr double kWaterMarkMs = 200;

size_t packet_samples(QavraMediaCodec codec, const QavraAudioFormat& format, uint32_t packet_ms) {
  if (codec == QAVRA_MEDIA_CODEC_AAC) return 1024;
  return size_t{format.sample_rate_hz} * packet_ms / 1000;
}

/// The largest difference between neighbouring samples of one channel.
int largest_step(SampleSpan samples, uint32_t channels = 1) {
  int largest = 0;
  for (size_t i = channels; i < samples.size(); ++i)
    largest = std::max(largest, std::abs(samples[i] - samples[i - channels]));
  return largest;
}

/// Sends a sound as a peer does, each packet when its time has come, and measures how late it is played.
class Peer {
 public:
  /// `pts_us` is the time of the first packet, which is due at once.
  Peer(Downlink& downlink, QavraMediaCodec codec, const QavraAudioFormat& format, SampleSpan sound, int64_t pts_us = 0)
      : downlink_(downlink),
        codec_(codec),
        format_(format),
        packets_(encode_audio(codec, format, sound)),
        packet_us_(audio::duration_us(format, packet_samples(codec, format, 20))),
        first_pts_us_(pts_us) {}

  /// Sends for `duration` what falls due, and at once what fell due while it was silent.
  void talk(std::chrono::milliseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (Clock::now() < end) {
      while (next_due() <= Clock::now()) {
        const AudioPacket& packet = packets_[sent_ % packets_.size()];
        const QavraError error = downlink_.submit(audio_frame(codec_, format_, packet, sent_us()));
        if (error && !first_error) first_error = error;
        ++sent_;
      }
      std::this_thread::sleep_until(std::min(next_due(), end));
    }
  }

  void stall(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

  /// How long ago the sound that plays now was due, on average over `window`, in milliseconds. The first packet was
  /// due when talk began.
  double delay_ms(std::chrono::milliseconds window = 200ms) {
    double sum = 0;
    int count = 0;
    for (const Clock::time_point end = Clock::now() + window; Clock::now() < end; ++count) {
      talk(10ms);
      const int64_t pts_us = downlink_.pts_us();
      const double elapsed_us = std::chrono::duration<double, std::micro>(Clock::now() - start_).count();
      sum += (elapsed_us - double(pts_us - first_pts_us_)) / 1000;
    }
    return sum / count;
  }

  int64_t sent_us() const { return first_pts_us_ + sent_ * packet_us_; }

  QavraError first_error = QAVRA_ERROR_OK;

 private:
  Clock::time_point next_due() const { return start_ + std::chrono::microseconds(sent_ * packet_us_); }

  Downlink& downlink_;
  const QavraMediaCodec codec_;
  const QavraAudioFormat format_;
  const std::vector<AudioPacket> packets_;
  const int64_t packet_us_;
  const int64_t first_pts_us_;
  const Clock::time_point start_ = Clock::now();
  int64_t sent_ = 0;
};

TEST(AudioDelay, AStallAndTheBurstAfterItAreGivenBackWithoutAClick) {
  const struct {
    QavraMediaCodec codec;
    QavraAudioFormat format;
    std::chrono::milliseconds stall;
  } cases[] = {{QAVRA_MEDIA_CODEC_G711A, kNarrowband, 1000ms},
               {QAVRA_MEDIA_CODEC_AAC, kWideband, 1000ms},
               {QAVRA_MEDIA_CODEC_OPUS, kWideband, 700ms}};
  for (const auto& [codec, format, stall] : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << codec << ", stall " << stall.count() << " ms");
    // Played whole before the stall, so that its own largest step is that of what is heard then.
    const Samples sound = speech(format.sample_rate_hz, 2.5);
    Downlink downlink;
    downlink.start();
    Peer peer(downlink, codec, format, sound);
    peer.talk(3s);
    const double before_ms = peer.delay_ms(500ms);
    const int own_largest_step = largest_step(downlink.heard.all());
    peer.stall(stall);
    peer.talk(300ms);
    const size_t heard_after_stall = downlink.heard.size();
    const uint32_t stutters_after_stall = downlink.metrics().stutter.session_stutter_count;

    const Clock::time_point resumed = Clock::now();
    const auto given_back = [&] { return peer.delay_ms() < kWaterMarkMs + 100; };
    bool caught_up = false;
    while (!(caught_up = given_back()) && Clock::now() - resumed < 15s) continue;
    const double caught_up_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - resumed).count();
    std::cerr << "codec " << codec << ", stall " << stall.count() << " ms: delay " << before_ms
              << " ms before; down to the water mark after " << caught_up_after_ms << " ms";
    if (kFullLength) {
      for (const auto after : {5s, 30s}) {
        peer.talk(std::chrono::duration_cast<std::chrono::milliseconds>(after - (Clock::now() - resumed)));
        std::cerr << "; " << peer.delay_ms() << " ms " << after.count() << " s after";
      }
    }
    std::cerr << "\n";
    EXPECT_TRUE(caught_up);
    EXPECT_EQ(peer.first_error, QAVRA_ERROR_OK);

    // What was played while catching up: no stall, and no step that the sound did not have itself.
    EXPECT_EQ(downlink.metrics().stutter.session_stutter_count, stutters_after_stall);
    const Samples heard = downlink.heard.all();
    EXPECT_LE(largest_step(SampleSpan(heard).subspan(heard_after_stall)), own_largest_step);
    qavra_media_downlink_audio_stop(downlink.handle);
  }
}

TEST(AudioDelay, APeerThatChangesItsFormatIsHeardAtOnce) {
  const struct {
    const char* change;
    QavraMediaCodec codec;
    QavraAudioFormat format;
    QavraMediaCodec new_codec;
    QavraAudioFormat new_format;
  } cases[] = {
      {"PCM at 8 kHz to 16 kHz", QAVRA_MEDIA_CODEC_PCM, kNarrowband, QAVRA_MEDIA_CODEC_PCM, kWideband},
      {"G.711 to AAC at 16 kHz", QAVRA_MEDIA_CODEC_G711A, kNarrowband, QAVRA_MEDIA_CODEC_AAC, kWideband},
      {"mono to stereo", QAVRA_MEDIA_CODEC_PCM, kWideband, QAVRA_MEDIA_CODEC_PCM, {16000, 2, 16}},
      {"stereo AAC to G.711", QAVRA_MEDIA_CODEC_AAC, {16000, 2, 16}, QAVRA_MEDIA_CODEC_G711A, kNarrowband},
      {"Opus to PCM at 8 kHz", QAVRA_MEDIA_CODEC_OPUS, kWideband, QAVRA_MEDIA_CODEC_PCM, kNarrowband},
  };
  constexpr double kOldHz = 400;
  constexpr double kNewHz = 1000;
  const auto sound = [](const QavraAudioFormat& format, double hz) {
    const Samples mono = tone(format.sample_rate_hz, hz, 3, 8000);  // Longer than it is sent, so never repeated.
    return format.channels == 1 ? mono : interleave(mono, mono);
  };
  for (const auto& [change, codec, format, new_codec, new_format] : cases) {
    SCOPED_TRACE(change);
    Downlink downlink;
    downlink.start();
    // The device was opened in the first format, and what is heard is in that.
    const auto hears = [&](double hz) {
      const size_t frames = format.sample_rate_hz / 50;
      const Samples last = channel_of(downlink.heard.last(frames * format.channels), 0, format.channels);
      return last.size() == frames && tone_amplitude(last, format.sample_rate_hz, hz) > 2000;
    };
    Peer before(downlink, codec, format, sound(format, kOldHz));
    before.talk(1s);
    ASSERT_TRUE(hears(kOldHz));
    const double delay_ms = before.delay_ms(100ms);

    Peer after(downlink, new_codec, new_format, sound(new_format, kNewHz), before.sent_us());
    const Clock::time_point changed = Clock::now();
    bool heard = false;
    while (!(heard = hears(kNewHz)) && Clock::now() - changed < 3s) after.talk(5ms);
    const double to_sound_ms = std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
    std::cerr << change << ": ";
    heard ? std::cerr << "heard after " << to_sound_ms << " ms" : std::cerr << "not heard within 3 s";
    std::cerr << " (the sound before it was " << delay_ms << " ms late), submit answered " << after.first_error << "\n";
    EXPECT_TRUE(heard);
    EXPECT_EQ(after.first_error, QAVRA_ERROR_OK);
    after.talk(500ms);
    EXPECT_TRUE(hears(kNewHz));
    EXPECT_THAT(downlink.states.all(), testing::Not(testing::Contains(testing::StartsWith("failed"))));
  }
}

}  // namespace
}  // namespace qavra::test
