/*
 * Decodes a packet in two calls to the same decoder function: the first hands over the packet and
 * learns the picture's shape, the second has the picture written into planes from the pool. The
 * result travels as a payload with its own render and discard functions, and discarding, which
 * also ends most renders, returns the picture to the pool.
 */
#include "media/downlink/video/pixel_output.h"

#include "foundation/exception_barrier.h"

namespace qavra::media {
namespace {

constexpr auto kUnitKind = QavraVideoOutputUnitKind::kPixelFrame;

// Shares ownership of the pool, so that it still exists when the picture comes back, whoever else
// has let go of it.
struct PixelOutputPayload : QavraVideoOutputPayload {
  QavraMediaDecodedFrame picture;
  std::shared_ptr<PicturePool> pool;
};

QavraError discard_pixel_output(QavraVideoVout*, QavraVideoOutputPayload* payload) {
  const std::unique_ptr<PixelOutputPayload> owned(static_cast<PixelOutputPayload*>(payload));
  if (owned) owned->pool->give_back(std::move(owned->picture));
  return QAVRA_ERROR_OK;
}

QavraError render_pixel_output(QavraVideoVout* vout, QavraVideoOutputPayload* payload) {
  if (!payload) return QAVRA_ERROR_INVALID_ARGUMENT;
  const QavraVideoPixelFrame frame = pixel_frame_of(static_cast<PixelOutputPayload*>(payload)->picture);
  const QavraError result = qavra_video_vout_render_frame(vout, &frame);
  // With the target unavailable the payload stays whole and with the caller, who must render it
  // again or discard it. After any other result, a failure included, it is gone.
  if (result != QAVRA_ERROR_VIDEO_OUTPUT_TARGET_UNAVAILABLE) discard_pixel_output(vout, payload);
  return result;
}

constexpr QavraVideoOutputPayloadOps kPixelOutputPayloadOps = {render_pixel_output, discard_pixel_output};

QavraError fetch_picture(QavraVideoDecoder& decoder, const QavraVideoPixelFrame& shape,
                         const std::shared_ptr<PicturePool>& pool, QavraVideoOutputPayload*& out_payload) {
  auto payload = std::make_unique<PixelOutputPayload>(
      PixelOutputPayload{{kUnitKind, &kPixelOutputPayloadOps}, pool->take(), pool});
  shape_picture(payload->picture, shape);
  QavraVideoPixelFrame planes = pixel_frame_of(payload->picture);
  if (const QavraError error = qavra_video_decoder_decode(&decoder, nullptr, &planes)) return error;
  out_payload = payload.release();
  return QAVRA_ERROR_OK;
}

}  // namespace

QavraError downlink_video_decode_packet(QavraVideoDecoder& decoder, const QavraMediaEncodedPacket& packet,
                                        const std::shared_ptr<PicturePool>& pool, QavraVideoOutputUnit& out_unit) {
  const QavraVideoEncodedFrame frame = encoded_frame_of(packet);
  QavraVideoPixelFrame shape{};
  const QavraError probed = qavra_video_decoder_decode(&decoder, &frame, &shape);
  // A pending result with a width means that a picture is ready to fetch; with a width of 0 there
  // is none. Any other result is returned as it is, without a fetch.
  if (probed != QAVRA_ERROR_VIDEO_DECODER_OUTPUT_PENDING || shape.width == 0) return probed;

  out_unit = {kUnitKind, shape.pts_us, packet.duration_us, shape.width, shape.height};
  return exception_barrier([&] { return fetch_picture(decoder, shape, pool, out_unit.payload); });
}

}  // namespace qavra::media
