/// Each measurement has a file of its own, which holds the roles of its processes too.
#pragma once

#include "harness/figures.h"
#include "harness/stage.h"

namespace qavra::bench {

Figures measure_video(const Stage& stage);
Figures measure_mouth_to_ear(const Stage& stage);
Figures measure_audio_drift(const Stage& stage);
Figures measure_av_offset(const Stage& stage);
Figures measure_connect(const Stage& stage);
Figures measure_round_trip(const Stage& stage);
Figures measure_throughput(const Stage& stage);
Figures measure_memory(const Stage& stage);
Figures measure_fanout(const Stage& stage);
Figures measure_stall(const Stage& stage);
Figures measure_jump(const Stage& stage);

}  // namespace qavra::bench
