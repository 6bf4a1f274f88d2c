/*
 * Turns samples into packets as a peer's coder would send them, and packets back into samples,
 * with ffmpeg and sox run on files in temporary directories. To encode, the samples go through the
 * codec's command (PCM needs none), and a splitter that knows the resulting stream layout cuts it
 * into bare packets. To decode, the packets are joined again and ffmpeg reads them as one stream.
 * The splitters take lengths straight from the stream, so they need complete output from these
 * commands.
 */
#include "support/audio_packets.h"

#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace qavra::test {
namespace {

using Bytes = std::span<const uint8_t>;
using Packets = std::vector<AudioPacket>;

constexpr size_t kAdtsHeaderBytes = 7;

AudioPacket to_packet(std::string_view bytes) { return {bytes.begin(), bytes.end()}; }

Command raw_input(const char* type, const QavraAudioFormat& format) {
  return {"-f", type, "-ar", std::to_string(format.sample_rate_hz), "-ac", std::to_string(format.channels)};
}

// Options bind to the file named after them, so the input's must stand before -i and the output's
// behind it. The final dash sends the result to standard output.
std::string ffmpeg(std::string_view input, const Command& input_options, const Command& output_options) {
  const TempDir dir;
  put_file(dir / "input", input);
  Command command{"ffmpeg", "-nostdin", "-v", "error"};
  command.insert(command.end(), input_options.begin(), input_options.end());
  command.insert(command.end(), {"-i", dir / "input"});
  command.insert(command.end(), output_options.begin(), output_options.end());
  command.push_back("-");
  return output_of(command);
}

// Rate and channel count are fixed because AMR-NB is 8 kHz mono; the format given to encode_audio
// plays no part here.
std::string sox_amr_nb(SampleSpan samples) {
  const TempDir dir;
  put_file(dir / "input", bytes_of(samples));
  return output_of({"sox", "-t", "s16", "-r", "8000", "-c", "1", dir / "input", "-C", "7", "-t", "amr-nb", "-"});
}

// A tail shorter than `size` is dropped: 700 bytes cut by 320 give two packets and lose 60. `size`
// must be above zero, or the loop would not end.
Packets split_evenly(Bytes stream, size_t size) {
  Packets packets;
  for (; stream.size() >= size; stream = stream.subspan(size)) packets.emplace_back(&stream[0], &stream[0] + size);
  return packets;
}

Packets split_adts(Bytes stream) {
  Packets packets;
  while (!stream.empty()) {
    // The 13-bit frame length is spread over three bytes and counts the header too. A length of
    // 300 is stored as 0, 37 and 4, and leaves a packet of 293 bytes.
    const size_t size = (stream[3] & 3) << 11 | stream[4] << 3 | stream[5] >> 5;
    packets.emplace_back(stream.begin() + kAdtsHeaderBytes, stream.begin() + size);
    stream = stream.subspan(size);
  }
  return packets;
}

std::string adts_header(const QavraAudioFormat& format, size_t payload_bytes) {
  const size_t size = kAdtsHeaderBytes + payload_bytes;
  // 11 and 8 are the ADTS indexes of 8 kHz and 16 kHz, so a caller must use one of these two
  // rates.
  const uint32_t rate_index = format.sample_rate_hz == 8000 ? 11 : 8;
  return {'\xff',
          '\xf1',
          static_cast<char>(0x40 | rate_index << 2),
          static_cast<char>(format.channels << 6 | size >> 11),
          static_cast<char>(size >> 3),
          static_cast<char>(size << 5 | 0x1f),
          '\xfc'};
}

// A packet ends at the first segment shorter than 255 bytes: 600 bytes come as 255, 255 and 90,
// and 510 as 255, 255 and 0. The packet still being filled is the last in the list, so it can run
// on into the next page.
Packets split_ogg_opus(Bytes stream) {
  constexpr size_t kPageHeaderBytes = 27;
  Packets packets(1);
  while (!stream.empty()) {
    const Bytes segments = stream.subspan(kPageHeaderBytes, stream[kPageHeaderBytes - 1]);
    stream = stream.subspan(kPageHeaderBytes + segments.size());
    for (const uint8_t size : segments) {
      packets.back().insert(packets.back().end(), stream.begin(), stream.begin() + size);
      stream = stream.subspan(size);
      if (size < 255) packets.emplace_back();
    }
  }
  // The one cut off at the end is the empty packet opened when the final one closed.
  return {packets.begin() + 2, packets.end() - 1};  // The first two are the stream's headers.
}

Packets split_amr_nb(Bytes stream) {
  constexpr size_t kFrameBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};
  Packets packets;
  for (stream = stream.subspan(std::string_view("#!AMR\n").size()); !stream.empty();) {
    // Types 0 to 7 are speech; the rest are stepped over by their size in the table. A first byte
    // of 0x3c means type 7, a packet of 32 bytes with that byte included.
    const size_t type = stream[0] >> 3 & 15;
    if (type < 8) packets.emplace_back(stream.begin(), stream.begin() + kFrameBytes[type]);
    stream = stream.subspan(kFrameBytes[type]);
  }
  return packets;
}

}  // namespace

Packets encode_audio(QavraMediaCodec codec, const QavraAudioFormat& format, SampleSpan samples, uint32_t packet_ms,
                     uint32_t bits_per_second) {
  // 20 ms at 16 kHz mono are 320 samples: 640 bytes of PCM, but 320 of A-law, which has one byte a
  // sample.
  const size_t packet_samples = format.sample_rate_hz * packet_ms / 1000 * format.channels;
  const std::string bit_rate = std::to_string(bits_per_second ? bits_per_second : 32000 * format.channels);
  const auto encode = [&](const Command& options) {
    return to_packet(ffmpeg(bytes_of(samples), raw_input("s16le", format), options));
  };
  switch (codec) {
    case QAVRA_MEDIA_CODEC_PCM: return split_evenly(to_packet(bytes_of(samples)), packet_samples * sizeof(int16_t));
    case QAVRA_MEDIA_CODEC_G711A: return split_evenly(encode({"-f", "alaw"}), packet_samples);
    case QAVRA_MEDIA_CODEC_AAC: return split_adts(encode({"-c:a", "aac", "-b:a", bit_rate, "-f", "adts"}));
    case QAVRA_MEDIA_CODEC_OPUS:
      return split_ogg_opus(
          encode({"-c:a", "libopus", "-b:a", bit_rate, "-frame_duration", std::to_string(packet_ms), "-f", "ogg"}));
    case QAVRA_MEDIA_CODEC_AMR_NB: return split_amr_nb(to_packet(sox_amr_nb(samples)));
    default: throw std::invalid_argument("not an audio codec");
  }
}

Samples decode_audio(QavraMediaCodec codec, const QavraAudioFormat& format, const Packets& packets) {
  std::string stream;
  for (const AudioPacket& packet : packets) {
    // Bare AAC packets carry neither their length nor their format, so ffmpeg could not find their
    // borders once they are joined.
    if (codec == QAVRA_MEDIA_CODEC_AAC) stream += adts_header(format, packet.size());
    stream.append(packet.begin(), packet.end());
  }
  switch (codec) {
    case QAVRA_MEDIA_CODEC_PCM: return samples_from_bytes(stream);
    case QAVRA_MEDIA_CODEC_G711A: return samples_from_bytes(ffmpeg(stream, raw_input("alaw", format), {"-f", "s16le"}));
    case QAVRA_MEDIA_CODEC_AAC: return samples_from_bytes(ffmpeg(stream, {"-f", "aac"}, {"-f", "s16le"}));
    default: throw std::invalid_argument("not a codec that we send");
  }
}

}  // namespace qavra::test
