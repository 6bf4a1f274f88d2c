#pragma once

#include <optional>
#include <vector>

#include "audio/codec/codecs.h"
#include "media/frames.h"

namespace qavra::media {

/// Decodes a stream's packets, of whichever audio codec. It keeps a decoder per codec, made on first need and made anew
/// after a failure or a change of format. The decode worker owns it.
class DownlinkAudioPacketDecoder {
 public:
  /// The interleaved samples of a packet that submit has accepted, or nothing if it cannot be decoded.
  std::optional<std::vector<int16_t>> decode(const QavraMediaEncodedPacket& packet);

 private:
  template <typename Decoder>
  struct State {
    Decoder decoder;
    QavraAudioFormat format{};
  };
  using DownlinkAudioAacDecoderState = State<audio::AacDecoder>;
  using DownlinkAudioOpusDecoderState = State<audio::OpusDecoder>;
  using DownlinkAudioAmrDecoderState = State<audio::AmrDecoder>;

  DownlinkAudioAacDecoderState aac_;
  DownlinkAudioOpusDecoderState opus_;
  DownlinkAudioAmrDecoderState amr_;
};

}  // namespace qavra::media
