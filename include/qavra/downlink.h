/*
 * What the audio and the video downlink have in common. A downlink buffers, decodes and plays one received stream.
 * Outputs run their own; an application with a transport of its own may drive one directly. None needs qavra_init.
 *
 * Calls may come from any thread. A downlink calls its observer with no lock held and one call at a time, and the
 * observer may call anything on the downlink, stop and release included. Once clear_observer, stop or the last release
 * has returned, no call is running on another thread and none will start.
 */
#ifndef QAVRA_DOWNLINK_H
#define QAVRA_DOWNLINK_H

#include <qavra/api.h>

typedef uint32_t QavraMediaDownlinkState;
enum {
  QAVRA_MEDIA_DOWNLINK_STATE_STOPPED = 0,
  QAVRA_MEDIA_DOWNLINK_STATE_RENDERING = 1,
  QAVRA_MEDIA_DOWNLINK_STATE_BUFFERING = 2,
  /** Comes with an error. The downlink plays on, and reports RENDERING again once it has rendered again. */
  QAVRA_MEDIA_DOWNLINK_STATE_FAILED = 3
};

typedef int32_t QavraOutputBufferStrategy;
enum {
  QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC = 0, /**< Buffers against jitter, by a water mark that adapts. */
  QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER = 1  /**< Stays at the live edge. Audio that piles up is discarded. */
};

typedef struct QavraOutputBufferOptions {
  QavraOutputBufferStrategy strategy;
  int32_t has_max; /**< Non-zero when `max_ms` is given, which only AUTOMATIC allows. */
  int32_t max_ms;  /**< The highest water mark: at least 1, by default 400. */
} QavraOutputBufferOptions;

/**
 * Interruptions of playout. A session begins with the first output after a start or a reset, and "recent" is its last
 * 10 s. A stutter that is still going on counts. Ratios are stutter time over elapsed time.
 */
typedef struct QavraMediaDownlinkStutterMetricsSnapshot {
  uint32_t session_started;
  uint64_t session_duration_ms;
  uint64_t session_stutter_total_ms;
  uint32_t session_stutter_count;
  uint64_t session_stutter_peak_ms;
  double session_stutter_ratio;
  uint32_t recent_window_ms;
  uint64_t recent_stutter_total_ms;
  uint32_t recent_stutter_count;
  uint64_t recent_stutter_peak_ms;
  double recent_stutter_ratio;
} QavraMediaDownlinkStutterMetricsSnapshot;

typedef struct QavraMediaDownlinkLocalLatencyStageSnapshot {
  uint64_t latest_ms;
  uint64_t average_ms;
  uint64_t peak_ms;
  uint64_t samples;
  uint64_t unavailable_count; /**< How often the stage could not be measured, as for a frame that did not decode. */
  uint64_t min_ms;
} QavraMediaDownlinkLocalLatencyStageSnapshot;

/** The time that frames spend inside the library: in the last complete window of 5 s, and in the whole session. */
typedef struct QavraMediaDownlinkLocalLatencyMetricsSnapshot {
  uint32_t window_duration_ms;                                 /**< 0 until the first window is complete. */
  QavraMediaDownlinkLocalLatencyStageSnapshot total;           /**< From submit until the device has the frame. */
  QavraMediaDownlinkLocalLatencyStageSnapshot buffer;          /**< Waiting, before and after the decoder. */
  QavraMediaDownlinkLocalLatencyStageSnapshot decode_or_ready; /**< In the decoder. */
  QavraMediaDownlinkLocalLatencyStageSnapshot output;          /**< Being handed to the device. */
  uint64_t session_duration_ms;
  QavraMediaDownlinkLocalLatencyStageSnapshot session_total;
  QavraMediaDownlinkLocalLatencyStageSnapshot session_buffer;
  QavraMediaDownlinkLocalLatencyStageSnapshot session_decode_or_ready;
  QavraMediaDownlinkLocalLatencyStageSnapshot session_output;
} QavraMediaDownlinkLocalLatencyMetricsSnapshot;

#endif /* QAVRA_DOWNLINK_H */
