/*
 * What the audio and the video uplink have in common. An uplink captures, encodes and stamps one stream and hands it to
 * a sink. Inputs run their own; an application with a transport of its own may drive one directly. None needs
 * qavra_init.
 *
 * Calls may come from any thread; destroy must come last. The observer and the sink are called with no lock held, each
 * one call at a time, and may call anything on the uplink, stop and destroy included. Once clear_observer, clear_sink,
 * stop or destroy has returned, no such call is running on another thread and none will start.
 *
 * The observer and the sink can run at the same time, and must not wait for each other. So neither may set or clear the
 * other while that may be calling the uplink too, and a stop or destroy made in one may return before the other has.
 */
#ifndef QAVRA_UPLINK_H
#define QAVRA_UPLINK_H

#include <qavra/error.h>

QAVRA_BEGIN_DECLS

typedef uint32_t QavraMediaUplinkState;
enum {
  QAVRA_MEDIA_UPLINK_STATE_INITIAL = 0,
  QAVRA_MEDIA_UPLINK_STATE_RUNNING = 1,
  QAVRA_MEDIA_UPLINK_STATE_STOPPED = 3,
  /** Comes with an error. After a failed start the uplink is stopped; after any other failure it runs on. */
  QAVRA_MEDIA_UPLINK_STATE_FAILED = 4
};

/**
 * Turns capture times into presentation times: the first frame stamped is at 0, for the timeline's whole life. Each
 * uplink has one of its own. Uplinks that are given the same PTS source count from the same origin instead.
 */
typedef struct QavraMediaPtsTimeline QavraMediaPtsTimeline;

/** Creates a PTS source, which the caller destroys, or leaves the out pointer NULL. */
QAVRA_API QavraError qavra_media_uplink_pts_source_create(QavraMediaPtsTimeline** out_pts_source);

/** Frees a PTS source that no uplink holds any more. Accepts NULL. */
QAVRA_API void qavra_media_uplink_pts_source_destroy(QavraMediaPtsTimeline* pts_source);

QAVRA_END_DECLS

#endif /* QAVRA_UPLINK_H */
