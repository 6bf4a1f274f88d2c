#include "platform/video/codec_device.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <climits>

#include "foundation/environment.h"
#include "platform/video/device_nodes.h"

namespace qavra::platform {

CodecStatus CodecDevice::open() {
  std::string node = env_string("QAVRA_CODEC_DEVICE");
  if (node == "software") return 0;
  if (node.empty()) {
    const auto nodes = list_device_nodes("/dev/dri", "renderD");
    if (nodes.empty()) return AVERROR(ENODEV);
    node = nodes.front();
  }
  // FFmpeg would try a name that is no file as the name of an X display.
  if (std::error_code error; !std::filesystem::is_character_file(node, error)) return AVERROR(ENODEV);

  AVBufferRef* device = nullptr;
  const CodecStatus status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
  hardware_.reset(device);
  return status;
}

CodecStatus open_decoder(AVCodecContext& context) {
  constexpr std::int64_t kMostPixels = 8192 * 4352;
  context.max_pixels = kMostPixels;
  return avcodec_open2(&context, nullptr, nullptr);
}

CodecStatus open_encoder(AVCodecContext& context) {
  // H.264 cannot code such a size. x264 would say so too, but leaks memory when it does.
  if (context.codec_id == AV_CODEC_ID_H264 && (context.width % 2 != 0 || context.height % 2 != 0))
    return AVERROR(EINVAL);
  return avcodec_open2(&context, nullptr, nullptr);
}

CodecStatus fill_packet(AVPacket& packet, ByteSpan data, std::int64_t pts) {
  av_packet_unref(&packet);
  if (data.size() > INT_MAX) return AVERROR(EINVAL);
  if (const CodecStatus status = av_new_packet(&packet, static_cast<int>(data.size()))) return status;
  std::ranges::copy(data, packet.data);
  packet.pts = pts;
  return 0;
}

}  // namespace qavra::platform
