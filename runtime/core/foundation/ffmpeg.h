/// Owners of FFmpeg's objects. A target that includes this links FFmpeg itself.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "foundation/ownership.h"

namespace qavra::ffmpeg {

using Buffer = Owned<AVBufferRef, av_buffer_unref>;
using CodecContext = Owned<AVCodecContext, avcodec_free_context>;
using Frame = Owned<AVFrame, av_frame_free>;
using Packet = Owned<AVPacket, av_packet_free>;
using Resampler = Owned<SwrContext, swr_free>;
using Scaler = Owned<SwsContext, sws_freeContext>;

}  // namespace qavra::ffmpeg
