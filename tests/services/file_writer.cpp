// Usage: file_writer snapshot PATH WIDTH HEIGHT [repeat]
//        file_writer export ROOT PATH [repeat]
//        file_writer headless-vout|headless-aout SUMMARY RAW
//        file_writer dump ROOT audio|video BYTES
//        file_writer log ROOT LINES
//        file_writer upload ROOT
// Writes what the library writes as whole files, or raw captures and dumps, and prints each result. With "repeat" it
// goes on writing until it is killed, and says "ready" once the first file is whole. "dump" prints the results of its
// submits that failed, of the stop, and every failure that the downlink's observer heard; its frames are of 1000 bytes,
// the n-th made of the byte n. "log" starts the logs, writes LINES lines and flushes them. "upload" starts the logs and
// uploads them to the services that the environment names.
#include <qavra/qavra.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

void print(const char* what, QavraError result) {
  std::printf("%s %d\n", what, result);
  // Flushed at once: with "repeat" the process ends by being killed, and buffered output would be
  // lost.
  std::fflush(stdout);
}

/// Noise, which JPEG cannot make small.
QavraError snapshot(const char* path, std::uint32_t width, std::uint32_t height, bool repeat) {
  // The frame holds bare pointers into these buffers, so they must keep their size until the last
  // export.
  static std::vector<std::uint8_t> planes[3];
  // Seeded by default, so each run makes the same noise.
  std::minstd_rand random;
  QavraVideoPixelFrame frame{
      .width = width, .height = height, .pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_I420, .plane_count = 3};
  for (std::uint32_t plane = 0; plane < 3; ++plane) {
    frame.strides[plane] = plane == 0 ? width : width / 2;
    // In I420 the two colour planes have half the width and height. A frame of 320 by 180 gives
    // 57,600 bytes of luma and 14,400 for each of the others.
    planes[plane].resize(std::size_t{frame.strides[plane]} * (plane == 0 ? height : height / 2));
    for (std::uint8_t& byte : planes[plane]) byte = static_cast<std::uint8_t>(random());
    frame.planes[plane] = planes[plane].data();
    frame.plane_bytes[plane] = static_cast<std::uint32_t>(planes[plane].size());
  }
  QavraError result = qavra_video_snapshot_export_jpeg(&frame, path);
  // Said once, and only if the first export succeeded. The loop below has no end, so with "repeat"
  // main never gets to print the result.
  if (repeat && !result) print("ready", result);
  while (repeat) qavra_video_snapshot_export_jpeg(&frame, path);
  return result;
}

QavraError export_logs(const char* root, const char* path, bool repeat) {
  print("init", qavra_logging_initialize(root));
  QavraError result = qavra_logging_export(path);
  if (repeat && !result) print("ready", result);
  while (repeat) qavra_logging_export(path);
  return result;
}

std::mutex g_mutex;
std::string g_heard;

// A template because the two observers pass different downlink types. Only failures are kept, each
// as a space and its number, so codes 3 and 7 become " 3 7".
template <typename Downlink>
void hear(Downlink*, QavraMediaDownlinkState state, QavraError error, void*) {
  const std::lock_guard lock(g_mutex);
  if (state == QAVRA_MEDIA_DOWNLINK_STATE_FAILED) g_heard += " " + std::to_string(error);
}

/// Submits BYTES in frames of 1000 into a downlink that plays into a callback device.
template <typename Downlink, typename Frame, typename Api>
void dump(std::uint32_t bytes, Api api, Frame frame) {
  Downlink* downlink = nullptr;
  api.create(&downlink);
  // The device and the observer are set before the start, so a failure that the start itself
  // brings is heard too.
  auto* const device = api.set_device(downlink);
  const typename Api::Observer observer{hear<Downlink>};
  api.set_observer(downlink, &observer, nullptr);
  print("start", api.start(downlink));
  print("start_raw_dump", api.start_raw_dump(downlink, "dump"));
  std::vector<std::uint8_t> payload(1000);
  // The frame points into payload, which is refilled but never resized, so the pointer stays good
  // for every submit.
  frame.data = payload.data();
  frame.size = static_cast<std::uint32_t>(payload.size());
  // Rounds up to whole frames: 2500 bytes make three, filled with 0, 1 and 2. The fill value
  // wraps, so frame 256 is made of zeros again.
  for (std::uint32_t sent = 0; sent < bytes; sent += frame.size) {
    std::ranges::fill(payload, static_cast<std::uint8_t>(sent / frame.size));
    if (const QavraError error = api.submit(downlink, &frame)) print("submit", error);
    frame.pts_us += 20'000;
  }
  print("stop_raw_dump", api.stop_raw_dump(downlink));
  // The downlink goes before the device that it plays into.
  api.stop(downlink);
  api.destroy(downlink);
  api.destroy_device(device);
  // Read only after the downlink is destroyed, so a failure reported during the stop is included.
  // With none, the line is just "heard".
  const std::lock_guard lock(g_mutex);
  std::printf("heard%s\n", g_heard.c_str());
}

// Gives the audio functions of the C API the names that dump calls. Most are function pointers
// held as members, so api.start(downlink) reads like a method call.
struct AudioApi {
  using Observer = QavraMediaDownlinkAudioObserver;
  QavraAudioAout* set_device(QavraMediaDownlinkAudio* downlink) {
    // Static, so the table outlives this call and stays valid for as long as the device may use
    // it.
    static const QavraAudioAoutCallbacks callbacks = {
        .on_frame = [](QavraAudioAout*, const QavraAudioPcmFrame*, void*) {}};
    QavraAudioAout* aout = nullptr;
    qavra_audio_aout_create_callback(&callbacks, &aout);
    qavra_media_downlink_audio_set_aout(downlink, aout);
    return aout;
  }
  decltype(&qavra_audio_aout_destroy) destroy_device = qavra_audio_aout_destroy;
  decltype(&qavra_media_downlink_audio_create) create = qavra_media_downlink_audio_create;
  decltype(&qavra_media_downlink_audio_set_observer) set_observer = qavra_media_downlink_audio_set_observer;
  decltype(&qavra_media_downlink_audio_start) start = qavra_media_downlink_audio_start;
  decltype(&qavra_media_downlink_audio_start_raw_dump) start_raw_dump = qavra_media_downlink_audio_start_raw_dump;
  decltype(&qavra_media_downlink_audio_submit_frame) submit = qavra_media_downlink_audio_submit_frame;
  decltype(&qavra_media_downlink_audio_stop_raw_dump) stop_raw_dump = qavra_media_downlink_audio_stop_raw_dump;
  decltype(&qavra_media_downlink_audio_stop) stop = qavra_media_downlink_audio_stop;
  decltype(&qavra_media_downlink_audio_destroy) destroy = qavra_media_downlink_audio_destroy;
};

// The video counterpart of AudioApi; a member that dump uses has to exist in both, with matching
// parameters.
struct VideoApi {
  using Observer = QavraMediaDownlinkVideoObserver;
  QavraVideoVout* set_device(QavraMediaDownlinkVideo* downlink) {
    static const QavraVideoVoutCallbacks callbacks = {
        .on_frame = [](QavraVideoVout*, const QavraVideoPixelFrame*, void*) {}};
    QavraVideoVout* vout = nullptr;
    qavra_video_vout_create_callback(&callbacks, &vout);
    qavra_media_downlink_video_set_vout(downlink, vout);
    return vout;
  }
  decltype(&qavra_video_vout_destroy) destroy_device = qavra_video_vout_destroy;
  decltype(&qavra_media_downlink_video_create) create = qavra_media_downlink_video_create;
  decltype(&qavra_media_downlink_video_set_observer) set_observer = qavra_media_downlink_video_set_observer;
  decltype(&qavra_media_downlink_video_start) start = qavra_media_downlink_video_start;
  decltype(&qavra_media_downlink_video_start_raw_dump) start_raw_dump = qavra_media_downlink_video_start_raw_dump;
  decltype(&qavra_media_downlink_video_submit_frame) submit = qavra_media_downlink_video_submit_frame;
  decltype(&qavra_media_downlink_video_stop_raw_dump) stop_raw_dump = qavra_media_downlink_video_stop_raw_dump;
  decltype(&qavra_media_downlink_video_stop) stop = qavra_media_downlink_video_stop;
  decltype(&qavra_media_downlink_video_destroy) destroy = qavra_media_downlink_video_destroy;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before any other library call, so that log lines do not mix with the printed results.
  qavra_logging_set_console_enabled(0);
  const std::string command = argc > 1 ? argv[1] : "";
  // Looks at the last argument whatever the command is, but only snapshot and export use it; they
  // accept extra arguments for that reason, where the others want an exact count.
  const bool repeat = std::string(argv[argc - 1]) == "repeat";
  if (command == "snapshot" && argc >= 5) {
    print("snapshot", snapshot(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), repeat));
  } else if (command == "export" && argc >= 4) {
    print("export", export_logs(argv[2], argv[3], repeat));
  } else if (command == "headless-vout" && argc == 4) {
    const QavraVideoHeadlessCaptureOptions options = {argv[2], argv[3]};
    QavraVideoVout* vout = nullptr;
    qavra_video_vout_create_headless_capture(&options, &vout);
    const QavraVideoIoConfig config = {320, 180, 30};
    // No frame is submitted: the capture is opened and destroyed, and what it writes comes from
    // that alone.
    print("open", qavra_video_vout_open(vout, &config));
    qavra_video_vout_destroy(vout);
  } else if (command == "headless-aout" && argc == 4) {
    const QavraAudioHeadlessCaptureOptions options = {argv[2], argv[3], 0};
    QavraAudioAout* aout = nullptr;
    qavra_audio_aout_create_headless_capture(&options, &aout);
    const QavraAudioIoConfig config = {8000, 1, 16, 80};
    print("open", qavra_audio_aout_open(
                      aout, &config, [](QavraAudioAout*, QavraAudioPcmFrame*, void*) { return 0; }, nullptr));
    qavra_audio_aout_destroy(aout);
  } else if (command == "dump" && argc == 5) {
    print("init", qavra_logging_initialize(argv[2]));
    const std::uint32_t bytes = std::stoul(argv[4]);
    // Any word but "audio" selects video.
    if (std::string(argv[3]) == "audio") {
      dump<QavraMediaDownlinkAudio>(bytes, AudioApi{},
                                    QavraAudioEncodedFrame{.codec = QAVRA_MEDIA_CODEC_PCM, .format = {8000, 1, 16}});
    } else {
      dump<QavraMediaDownlinkVideo>(bytes, VideoApi{},
                                    QavraVideoEncodedFrame{.codec = QAVRA_MEDIA_CODEC_MJPEG,
                                                           .bitstream_format = QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF,
                                                           .width = 16,
                                                           .height = 16,
                                                           .key_frame = true});
    }
  } else if (command == "log" && argc == 4) {
    print("init", qavra_logging_initialize(argv[2]));
    for (long line = 0, lines = std::stol(argv[3]); line < lines; ++line) {
      qavra_logging_print("QAVRA_", QAVRA_LOG_LEVEL_INFO, "file_writer", "line %ld of %ld", line, lines);
    }
    print("flush", qavra_logging_flush());
  } else if (command == "upload" && argc == 3) {
    print("init", qavra_logging_initialize(argv[2]));
    char id[64];
    // The id is received but not printed; only the result is.
    print("upload", qavra_logging_upload(id, sizeof id));
  } else {
    std::fprintf(stderr, "usage: see the comment at the top of file_writer.cpp\n");
    return 2;
  }
  // Exit code 0 says only that the command was understood. A caller has to read the printed
  // numbers to learn of a failure.
  return 0;
}
