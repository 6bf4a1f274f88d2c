/*
 * Looks up each channel handle in one shared table and runs the request on the object found,
 * inside the barrier, so an exception or a stale handle comes back as an error code, NULL, 0 or
 * nothing.
 */
#include "api/boundary.h"
#include "peer/data_channel.h"

using namespace qavra::rtc;

int32_t webrtc_dc_set_message_callback(webrtc_peer_connection*, webrtc_data_channel* channel,
                                       const webrtc_dc_message_callback* callback) {
  return with_object(data_channels(), channel, [&](DataChannel& object) -> int32_t {
    object.set_callback(callback ? *callback : webrtc_dc_message_callback{});
    return WEBRTC_OK;
  });
}

int32_t webrtc_dc_send(webrtc_data_channel* channel, const void* data, size_t length) {
  return with_object(data_channels(), channel, [&](DataChannel& object) -> int32_t {
    // NULL with length 0 is passed on as an empty message.
    if (!data && length > 0) return WEBRTC_ERROR_INVALID_ARGUMENT;
    return object.send({static_cast<const std::uint8_t*>(data), length});
  });
}

const char* webrtc_dc_get_label(webrtc_data_channel* channel) {
  return with_object(data_channels(), channel, [](DataChannel& object) { return object.label().c_str(); });
}

uint64_t webrtc_dc_get_buffered_amount(webrtc_data_channel* channel) {
  return with_object(data_channels(), channel, [](DataChannel& object) { return object.buffered_amount(); });
}

void webrtc_dc_close(webrtc_data_channel* channel) {
  // Close first: once the handle is removed, the lookup can no longer reach the object.
  with_object(data_channels(), channel, [](DataChannel& object) { object.close(); });
  data_channels().remove(channel);
}
