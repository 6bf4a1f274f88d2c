// Usage: file_writer snapshot PATH WIDTH HEIGHT [repeat]
//        file_writer export ROOT PATH [repeat]
//        file_writer headless-vout|headless-aout SUMMARY RAW
// Writes what the library writes as whole files, or raw captures, and prints each result. With "repeat" it
// goes on writing until it is killed, and says "ready" once the first file is whole.
#include <qavra/qavra.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

void print(const char* what, QavraError result) {
  std::printf("%s %d\n", what, result);
  std::fflush(stdout);
}

/// Noise, which JPEG cannot make small.
QavraError snapshot(const char* path, std::uint32_t width, std::uint32_t height, bool repeat) {
  static std::vector<std::uint8_t> planes[3];
  std::minstd_rand random;
  QavraVideoPixelFrame frame{
      .width = width, .height = height, .pixel_format = QAVRA_VIDEO_PIXEL_FORMAT_I420, .plane_count = 3};
  for (std::uint32_t plane = 0; plane < 3; ++plane) {
    frame.strides[plane] = plane == 0 ? width : width / 2;
    planes[plane].resize(std::size_t{frame.strides[plane]} * (plane == 0 ? height : height / 2));
    for (std::uint8_t& byte : planes[plane]) byte = static_cast<std::uint8_t>(random());
    frame.planes[plane] = planes[plane].data();
    frame.plane_bytes[plane] = static_cast<std::uint32_t>(planes[plane].size());
  }
  QavraError result = qavra_video_snapshot_export_jpeg(&frame, path);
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

}  // namespace

int main(int argc, char** argv) {
  qavra_logging_set_console_enabled(0);
  const std::string command = argc > 1 ? argv[1] : "";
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
  } else {
    std::fprintf(stderr, "usage: see the comment at the top of file_writer.cpp\n");
    return 2;
  }
  return 0;
}
