/// Chooses the decoder for a stream: the platform's, whose pictures only one kind of vout can show, or FFmpeg's.
#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

#include <string>

namespace qavra::media {

enum class QavraMediaDownlinkVideoOutputRoute : uint32_t { kNone, kPlatformDecodedOutput, kSoftwarePixelFrame };

struct QavraMediaDownlinkVideoRouteRequest {
  QavraVideoDecoderPreference preference = QAVRA_VIDEO_DECODER_PREFERENCE_AUTO;
  QavraMediaCodec codec = 0;
  QavraVideoBitstreamFormat bitstream_format = 0;
  bool target_present = false;
  bool native_available = false;
  QavraError native_unavailable_error = QAVRA_ERROR_OK;

  bool operator==(const QavraMediaDownlinkVideoRouteRequest&) const = default;
};

struct QavraMediaDownlinkVideoRouteDecision {
  QavraMediaDownlinkVideoOutputRoute route = QavraMediaDownlinkVideoOutputRoute::kNone;
  bool pending = false;
  bool fell_back = false;
  QavraError error = QAVRA_ERROR_OK;
};

const char* qavra_media_downlink_video_output_route_to_string(QavraMediaDownlinkVideoOutputRoute route);

/// Whether the choice depends on a vout that is not there yet.
bool route_needs_target(const QavraMediaDownlinkVideoRouteRequest& request);

QavraMediaDownlinkVideoRouteDecision qavra_media_downlink_video_resolve_output_route(
    const QavraMediaDownlinkVideoRouteRequest& request);

/// The fields that every line about a route has, from "output_id" to "bitstream". `output` may be null.
std::string route_log_fields(const void* output, const QavraMediaDownlinkVideoRouteRequest& request,
                             QavraMediaDownlinkVideoOutputRoute route);

}  // namespace qavra::media
