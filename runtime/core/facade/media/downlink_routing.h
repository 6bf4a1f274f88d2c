/// The way in: a received frame goes to the connection's tap, and to the output that is bound to its stream.
#pragma once

#include <qavra/transport.h>

namespace qavra::facade {

// Two slots of the connection's transport observer.
void on_conn_audio_frame(QavraTransportConn* transport, const QavraTransportAudioFrame* frame, void* user_data);
void on_conn_video_frame(QavraTransportConn* transport, const QavraTransportVideoFrame* frame, void* user_data);

}  // namespace qavra::facade
