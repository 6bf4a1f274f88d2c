/// Owners of the video handles, for the library's own use of them.
#pragma once

#include <qavra/video_codec.h>
#include <qavra/video_processing.h>

#include "foundation/ownership.h"

namespace qavra::video {

using Decoder = Owned<QavraVideoDecoder, qavra_video_decoder_destroy>;
using Encoder = Owned<QavraVideoEncoder, qavra_video_encoder_destroy>;
using Processor = Owned<QavraVideoProcessor, qavra_video_processor_destroy>;

}  // namespace qavra::video
