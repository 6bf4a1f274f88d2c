/*
 * Drives the audio processor through its C interface with generated sound and judges it by change
 * of level, exact samples, returned codes and log lines. Reference audio for echo removal goes to
 * whichever processor is active, a role that one processor holds at a time. A test must therefore
 * claim the role before pushing, and destroying the processor must give it up.
 */
#include <gmock/gmock.h>

#include <atomic>

#include "audio/format.h"
#include "audio/processor/echo_reference.h"
#include "foundation/ownership.h"
#include "support/log_capture.h"
#include "support/sound.h"

namespace qavra::test {
namespace {

using audio::make_pcm_frame;
using Processor = Owned<QavraAudioProcessor, qavra_audio_processor_destroy>;

Processor make_processor(const QavraAudioProcessorConfig& config) {
  QavraAudioProcessor* created = nullptr;
  EXPECT_EQ(qavra_audio_processor_create(&config, &created), QAVRA_ERROR_OK);
  return Processor(created);
}

// Takes `samples` by value and passes one frame as both input and output, so the copy is
// overwritten and returned while the caller's sound stays intact. The sound goes in as one call
// and must be whole 10 ms blocks.
Samples processed(const Processor& processor, uint32_t rate, Samples samples) {
  QavraAudioPcmFrame frame = make_pcm_frame({rate, 1, 16}, samples);
  EXPECT_EQ(qavra_audio_processor_process(processor.get(), &frame, &frame), QAVRA_ERROR_OK);
  return samples;
}

/// The change of level over the last third, by when the processor has settled.
double gain_db(SampleSpan before, SampleSpan after) {
  return level_db(after.last(after.size() / 3)) - level_db(before.last(before.size() / 3));
}

/// What is left of `heard` when the active processor is told, block by block, that `played` was played.
Samples cancel_echo(const Processor& processor, uint32_t rate, Samples played, const Samples& heard) {
  Samples result;
  // A block is 10 ms: 80 samples at 8000 Hz, 160 at 16000. `played` must be a multiple of this and
  // `heard` at least as long, or the last block reads past the end.
  const size_t block = rate / 100;
  for (size_t at = 0; at < played.size(); at += block) {
    const QavraAudioPcmFrame reference = make_pcm_frame({rate, 1, 16}, {&played[at], block});
    // The reference goes in before the block that holds its echo. The call names no processor, so
    // `processor` must already be active.
    EXPECT_EQ(qavra_audio_processor_internal_push_active_render_frame(&reference), audio::kReferenceOk);
    std::ranges::copy(processed(processor, rate, {&heard[at], &heard[at] + block}), std::back_inserter(result));
  }
  return result;
}

TEST(Processor, RemovesTheEchoOfSpeechButNotTheNearVoice) {
  for (const uint32_t rate : {8000u, 16000u}) {
    SCOPED_TRACE(rate);
    const Processor processor = make_processor({.sample_rate = rate, .aec_mode = 1});
    ASSERT_EQ(qavra_audio_processor_internal_set_active(processor.get()), audio::kReferenceOk);

    const Samples voice = speech(rate, 12);
    Samples echo = scaled(voice, 0.5);
    // Delays the echo by 40 ms, which is 320 zeros at 8000 Hz; the tail is then cut so that both
    // sounds have equal length.
    echo.insert(echo.begin(), rate * 40 / 1000, 0);
    echo.resize(voice.size());
    EXPECT_LE(gain_db(echo, cancel_echo(processor, rate, voice, echo)), -25);
    // The same processor, already adapted to the echo, now hears a voice while silence is played,
    // and may take at most 3 dB from it.
    EXPECT_GE(gain_db(voice, cancel_echo(processor, rate, Samples(voice.size()), voice)), -3);
  }
}

TEST(Processor, EachLevelSuppressesMoreNoiseAndLiftsQuietSpeechFurther) {
  const Samples hiss = noise(16000, 6, 1000);
  const Samples whisper = scaled(speech(16000, 12), 0.01);
  std::vector<double> suppression, lift;
  // Level 7 is expected to act exactly like level 2; as the fifth entry it lands in `effect[4]`.
  for (const int32_t level : {0, 1, 2, 3, 7}) {
    const auto gain_with = [](const QavraAudioProcessorConfig& config, const Samples& sound) {
      return gain_db(sound, processed(make_processor(config), 16000, sound));
    };
    suppression.push_back(-gain_with({.sample_rate = 16000, .ans_level = level}, hiss));
    lift.push_back(gain_with({.sample_rate = 16000, .agc_level = level}, whisper));
  }
  for (const std::vector<double>& effect : {suppression, lift}) {
    SCOPED_TRACE(testing::PrintToString(effect));
    EXPECT_EQ(effect[0], 0);
    EXPECT_GT(effect[1], 4);
    EXPECT_GT(effect[2], effect[1] + 1);
    EXPECT_GT(effect[3], effect[2] + 1);
    EXPECT_EQ(effect[4], effect[2]);
  }
}

TEST(Processor, TakesANewConfigurationAndKeepsItAcrossAReset) {
  const Processor processor = make_processor({.sample_rate = 16000});
  const Samples hiss = noise(8000, 3, 1000);
  EXPECT_EQ(processed(processor, 16000, hiss), hiss);

  const QavraAudioProcessorConfig config{.sample_rate = 8000, .ans_level = 3};
  ASSERT_EQ(qavra_audio_processor_set_config(processor.get(), &config), QAVRA_ERROR_OK);
  EXPECT_LT(gain_db(hiss, processed(processor, 8000, hiss)), -8);

  ASSERT_EQ(qavra_audio_processor_reset(processor.get()), QAVRA_ERROR_OK);
  // Equality with a fresh processor shows that the reset dropped what was learned from the first
  // run, yet kept the 8000 Hz rate and level 3.
  EXPECT_EQ(processed(processor, 8000, hiss), processed(make_processor(config), 8000, hiss));
}

TEST(Processor, RefusesAllButWholeMonoBlocksAtItsRate) {
  const QavraAudioProcessorConfig unsupported{.sample_rate = 48000};
  QavraAudioProcessor* none = nullptr;
  EXPECT_EQ(qavra_audio_processor_create(&unsupported, &none), QAVRA_ERROR_INVALID_ARGUMENT);

  const Processor processor = make_processor({.sample_rate = 8000, .aec_mode = 1});
  Samples input(320), output(320);
  // Sizes are chosen to isolate one fault: 80 stereo samples do fill 320 bytes, and 160 samples
  // are a proper block at 16000 Hz. 158 bytes is one sample short of 80, and 120 samples is a
  // block and a half.
  const struct {
    QavraAudioPcmFrame frame;
    std::string reason;
  } cases[] = {
      {{{8000, 2, 16}, 80, 0, input.data(), 320}, "invalid_argument"},
      {{{8000, 1, 16}, 80, 0, input.data(), 158}, "invalid_argument"},
      {{{8000, 1, 16}, 0, 0, input.data(), 0}, "invalid_argument"},
      {{{8000, 1, 16}, 120, 0, input.data(), 240}, "invalid_block sample_rate=8000 samples=120 expected=80"},
      {{{16000, 1, 16}, 160, 0, input.data(), 320}, "sample_rate_mismatch"},
  };
  QavraAudioPcmFrame out{.data = output.data(), .size_bytes = 400};
  for (const auto& [frame, reason] : cases) {
    const LogCapture log;
    EXPECT_EQ(qavra_audio_processor_process(processor.get(), &frame, &out), QAVRA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qavra_audio_processor_internal_push_render_frame(processor.get(), &frame), audio::kReferenceInvalid);
    EXPECT_EQ(log.count("failed reason=" + reason), 2) << log.text();
  }

  // These 320 samples are four whole blocks, but their 640 bytes exceed the 400 that `out` offers.
  const QavraAudioPcmFrame too_long = make_pcm_frame({8000, 1, 16}, input);
  EXPECT_EQ(qavra_audio_processor_process(processor.get(), &too_long, &out), QAVRA_ERROR_INVALID_ARGUMENT);
  const QavraAudioPcmFrame two_blocks = make_pcm_frame({8000, 1, 16}, {input.data(), 160}, 77);
  EXPECT_EQ(qavra_audio_processor_process(processor.get(), &two_blocks, &out), QAVRA_ERROR_OK);
  // `size_bytes` is the room on the way in and the length on the way out: 400 becomes 320.
  EXPECT_THAT(out, testing::FieldsAre(two_blocks.format, 160, 77, output.data(), 320));
}

TEST(Processor, OneAtATimeIsActiveAndMayBeDestroyedWhileTheSpeakerPushes) {
  Samples samples = tone(8000, 440, 0.1);
  const QavraAudioPcmFrame frame = make_pcm_frame({8000, 1, 16}, samples);
  const LogCapture quiet;
  std::atomic<int> delivered = 0;
  // Declared after everything it captures, so it is stopped and joined before they are destroyed.
  std::jthread speaker([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      delivered += qavra_audio_processor_internal_push_active_render_frame(&frame) == audio::kReferenceOk;
    }
  });

  const Processor rival = make_processor({.sample_rate = 8000});
  for (int round = 0; round < 30; ++round) {
    const Processor processor = make_processor({.sample_rate = 8000, .aec_mode = 1});
    ASSERT_EQ(qavra_audio_processor_internal_set_active(processor.get()), audio::kReferenceOk);
    EXPECT_EQ(qavra_audio_processor_internal_set_active(processor.get()), audio::kReferenceOk);
    // Clearing by a processor that is not active must leave the active one in place, which the
    // rival's refused claim then confirms.
    qavra_audio_processor_internal_clear_active(rival.get());
    EXPECT_EQ(qavra_audio_processor_internal_set_active(rival.get()), audio::kReferenceUnavailable);
    // One late count may belong to a push that the previous round's processor took, so it takes
    // two to prove that this one is being fed. The round then destroys it with the speaker still
    // pushing.
    ASSERT_TRUE(wait_until([&, before = delivered.load()] { return delivered > before + 1; }));
  }
  EXPECT_EQ(qavra_audio_processor_internal_push_active_render_frame(&frame), audio::kReferenceUnavailable);
}

}  // namespace
}  // namespace qavra::test
