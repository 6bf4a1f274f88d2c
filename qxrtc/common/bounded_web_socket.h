#pragma once

#include <libsoup/soup.h>

#include "common/owned.h"

namespace qavra::rtc {

/// A WebSocket over `stream`, whose handshake is done, that takes no incoming message larger than `max_message_size`
/// or of many empty fragments, nor a flood of pings. SoupWebsocketConnection bounds each frame but not a message made
/// of fragments, which it gathers without end, nor the pongs that it queues for a peer that reads nothing; so the
/// frames are measured as they come in, before it sees them (see MessageMeter). Past a limit it reads no more of the
/// peer, emits "error" (SOUP_WEBSOCKET_CLOSE_TOO_BIG, or SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION for the pings) and
/// closes with that code, as it does for one frame that is too large; half a second later the connection ends as
/// though the peer had gone.
///
/// It takes no extensions: compression would let a small frame grow past the limit.
GObjectPtr<SoupWebsocketConnection> open_bounded_web_socket(GIOStream* stream, GUri* uri,
                                                            SoupWebsocketConnectionType type,
                                                            std::size_t max_message_size);

}  // namespace qavra::rtc
