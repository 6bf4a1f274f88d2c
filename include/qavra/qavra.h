/* QaVRA: real-time audio and video with remote peers. This header includes all the others. */
#ifndef QAVRA_QAVRA_H
#define QAVRA_QAVRA_H

#include <qavra/audio_codec.h>
#include <qavra/audio_device.h>
#include <qavra/audio_processor.h>
#include <qavra/connection.h>
#include <qavra/downlink.h>
#include <qavra/downlink_audio.h>
#include <qavra/downlink_video.h>
#include <qavra/error.h>
#include <qavra/http.h>
#include <qavra/input.h>
#include <qavra/logging.h>
#include <qavra/media.h>
#include <qavra/output.h>
#include <qavra/owned.h>
#include <qavra/runtime.h>
#include <qavra/transport.h>
#include <qavra/uplink.h>
#include <qavra/uplink_audio.h>
#include <qavra/uplink_video.h>
#include <qavra/video_apple.h>
#include <qavra/video_codec.h>
#include <qavra/video_io.h>
#include <qavra/video_processing.h>

#endif /* QAVRA_QAVRA_H */
