#pragma once

#include <qavra/downlink_video.h>

#include <optional>

#include "media/downlink/video/output_route.h"
#include "media/video_frames.h"
#include "video/device_lease.h"
#include "video/handles.h"
#include "video/native_decoder.h"

namespace qavra::media {

/// The decoders of a video track, and the route that chooses between them. It belongs to the decode thread.
///
/// A new decoder has no pictures for a delta frame to refer to. So a decoder is kept for as long as it can serve,
/// across changes of size and of vout, and a new one only ever begins with a key frame.
class DownlinkVideoDecodeContext {
 public:
  /// What the track was set to when a packet was taken.
  struct Target {
    QavraMediaDownlinkVideoRouteRequest request;
    std::shared_ptr<video::VoutLease> lease;
    uint64_t vout_generation = 0;
  };

  enum class Outcome { kDecoded, kPending, kNeedsKeyFrame, kFailed };

  struct Result {
    Outcome outcome;
    QavraError error = QAVRA_ERROR_OK;
    QavraVideoOutputUnit unit;  // When decoded. The caller must consume it.
    /// Known for the first unit of each route lock.
    QavraVideoDecoderBackend new_backend = QAVRA_VIDEO_DECODER_BACKEND_UNKNOWN;
  };

  /// `downlink` names the track in log lines.
  explicit DownlinkVideoDecodeContext(const void* downlink) : downlink_(downlink) {}

  Result decode(const QavraMediaEncodedPacket& packet, const Target& target);
  /// Destroys the decoders and forgets the route.
  void reset();

 private:
  using Route = QavraMediaDownlinkVideoOutputRoute;

  struct RouteLock {
    Route route = Route::kNone;
    QavraMediaDownlinkVideoRouteRequest request;
    uint64_t vout_generation = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool logged = false;
  };

  /// Nothing when the packet may be decoded on the locked route.
  std::optional<Result> lock_route(const QavraMediaEncodedPacket& packet, const Target& target);
  Result decode_natively(const QavraMediaEncodedPacket& packet, const Target& target);
  Result decode_in_software(const QavraMediaEncodedPacket& packet);
  Result fall_back(const QavraMediaEncodedPacket& packet, const char* stage, QavraError error);
  void log_route(Result& first);
  std::string log_fields() const { return route_log_fields(downlink_, lock_.request, lock_.route); }

  const void* const downlink_;
  const std::shared_ptr<PicturePool> pictures_ = std::make_shared<PicturePool>();
  RouteLock lock_;
  // At most one of them exists, made for the lock's codec.
  video::Decoder software_;
  video::NativeDecoder native_;
};

}  // namespace qavra::media
