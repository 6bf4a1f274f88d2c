/*
 * Feeds decoded blocks to the gain and noise processor in whole processing blocks. What does not
 * fill one waits in carried_ and goes in front of the next block, with times moved to match. At
 * the end, flush pads that rest, processes it and cuts it back.
 */
#include "media/downlink/audio/stream_processor.h"

#include <utility>

namespace qavra::media {

QavraError DownlinkAudioStreamProcessor::open(const QavraAudioFormat& format,
                                              const QavraMediaDownlinkAudioOptions& options) {
  *this = {};
  if (!options.agc_level && !options.ans_level) return QAVRA_ERROR_OK;
  if (format.channels != 1) return QAVRA_ERROR_AUDIO_PROCESSING_CONFIGURATION_FAILED;
  const QavraAudioProcessorConfig config{.sample_rate = format.sample_rate_hz,
                                         .ans_level = static_cast<int32_t>(options.ans_level),
                                         .agc_level = static_cast<int32_t>(options.agc_level)};
  QavraAudioProcessor* created = nullptr;
  const QavraError error = qavra_audio_processor_create(&config, &created);
  processor_.reset(created);
  return error;
}

QavraError DownlinkAudioStreamProcessor::process(DownlinkAudioDecodedBlock& block) {
  if (!enabled()) return QAVRA_ERROR_OK;
  std::vector<int16_t>& samples = block.samples;
  // The block now begins with the older samples, so its time moves back by their length.
  block.pts_us -= audio::duration_us(block.format, carried_.samples.size());
  samples.insert(samples.begin(), carried_.samples.begin(), carried_.samples.end());

  // With 480-sample blocks, 100 carried and 1000 new samples give 960 to process and 140 to carry.
  const size_t whole = samples.size() - samples.size() % qavra_audio_block_samples_for_format(&block.format);
  // Must copy the tail before the resize below cuts it off.
  carried_ = {.format = block.format,
              .pts_us = block.pts_us + audio::duration_us(block.format, whole),
              .trace = block.trace,
              .samples = {samples.begin() + static_cast<ptrdiff_t>(whole), samples.end()}};
  samples.resize(whole);
  return samples.empty() ? QAVRA_ERROR_OK : process_in_place(block);
}

QavraError DownlinkAudioStreamProcessor::flush(DownlinkAudioDecodedBlock& block) {
  block = std::exchange(carried_, {});
  const size_t length = block.samples.size();
  // The padding is zeros: 140 samples grow to 480 for the processor and are cut back to 140
  // afterwards.
  block.samples.resize(qavra_audio_block_samples_for_format(&block.format));
  const QavraError error = process_in_place(block);
  block.samples.resize(length);
  return error;
}

QavraError DownlinkAudioStreamProcessor::process_in_place(DownlinkAudioDecodedBlock& block) {
  const QavraAudioPcmFrame in = audio::make_pcm_frame(block.format, block.samples, block.pts_us);
  // Both frames point to the same samples, so the result overwrites the input.
  QavraAudioPcmFrame out = in;
  return qavra_audio_processor_process(processor_.get(), &in, &out);
}

}  // namespace qavra::media
