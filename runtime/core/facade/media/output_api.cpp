/*
 * Exposes the audio and video outputs as plain C functions. Most pass a method pointer to `call`,
 * along with the handle and arguments; attaching and detaching run free functions inside with_live
 * instead. Handles of a second object, an audio sink or a view, are checked before the output is
 * entered. Failures come back as error codes, and results through out-pointers.
 */
#include <qavra/output.h>

#include "facade/media/audio_output.h"
#include "facade/media/bindings.h"
#include "facade/media/video_output.h"

using namespace qavra;
using namespace qavra::facade;

// The type of the out-pointer decides which kind of output create_object makes, so audio and video
// share the template.
QavraError qavra_audio_output_create(QavraAudioOutput** out_output) { return create_object(out_output); }

void qavra_audio_output_destroy(QavraAudioOutput* output) { destroy_object(output); }

// attach_output serves both kinds and is no method, hence the lambda in place of a method pointer.
// The name passed along tells the kinds apart.
QavraError qavra_audio_output_attach(QavraAudioOutput* output, QavraConn* conn, uint8_t stream_id) {
  return with_live(output, [&] { return attach_output(QavraAudioOutput::kName, output, conn, stream_id); });
}

QavraError qavra_audio_output_detach(QavraAudioOutput* output) {
  return with_live(output, [&] { return detach_output(QavraAudioOutput::kName, output); });
}

QavraError qavra_audio_output_set_observer(QavraAudioOutput* output, const QavraAudioOutputObserver* observer,
                                           void* user_data) {
  return call(output, &QavraAudioOutput::set_observer, observer, user_data);
}

// A null sink passes the test and reaches set_aout. One that is no longer live is refused first,
// so ALREADY_DESTROYED can mean the sink and not the output.
QavraError qavra_audio_output_set_aout(QavraAudioOutput* output, QavraAudioAout* aout) {
  if (!is_null_or_live(aout)) return QAVRA_ERROR_ALREADY_DESTROYED;
  return call(output, &QavraAudioOutput::set_aout, aout);
}

// The pointer goes on as it is, so a null is for set_options to judge; the video counterpart has
// to test for it here.
QavraError qavra_audio_output_set_options(QavraAudioOutput* output, const QavraAudioOutputOptions* options) {
  return call(output, &QavraAudioOutput::set_options, options);
}

// Null or inconsistent options give INVALID_ARGUMENT, and an output in use gives IN_USE. The
// validity test comes first, so bad options on a busy output give INVALID_ARGUMENT.
QavraError qavra_audio_output_set_buffer_options(QavraAudioOutput* output, const QavraOutputBufferOptions* options) {
  return call(output, &QavraAudioOutput::set_buffer_options, options);
}

QavraError qavra_audio_output_start_raw_dump(QavraAudioOutput* output) {
  return call(output, &QavraAudioOutput::start_raw_dump);
}

QavraError qavra_audio_output_stop_raw_dump(QavraAudioOutput* output) {
  return call(output, &QavraAudioOutput::stop_raw_dump);
}

// The return value carries only the error; the snapshot itself goes to `out_snapshot`.
QavraError qavra_audio_output_get_debug_snapshot(QavraAudioOutput* output,
                                                 QavraAudioOutputDebugSnapshot* out_snapshot) {
  return call(output, &QavraAudioOutput::get_debug_snapshot, out_snapshot);
}

QavraError qavra_metrics_audio_output_get_snapshot(QavraAudioOutput* output,
                                                   QavraAudioOutputMetricsSnapshot* out_snapshot) {
  return call(output, &QavraAudioOutput::get_metrics_snapshot, out_snapshot);
}

QavraError qavra_metrics_audio_output_reset_session(QavraAudioOutput* output) {
  return call(output, &QavraAudioOutput::reset_metrics_session);
}

QavraError qavra_video_output_create(QavraVideoOutput** out_output) { return create_object(out_output); }

void qavra_video_output_destroy(QavraVideoOutput* output) { destroy_object(output); }

// Differs from the audio version only in the handle's type and the name, so a change to the
// attaching steps belongs in attach_output, where it reaches both.
QavraError qavra_video_output_attach(QavraVideoOutput* output, QavraConn* conn, uint8_t stream_id) {
  return with_live(output, [&] { return attach_output(QavraVideoOutput::kName, output, conn, stream_id); });
}

QavraError qavra_video_output_detach(QavraVideoOutput* output) {
  return with_live(output, [&] { return detach_output(QavraVideoOutput::kName, output); });
}

QavraError qavra_video_output_set_observer(QavraVideoOutput* output, const QavraVideoOutputObserver* observer,
                                           void* user_data) {
  return call(output, &QavraVideoOutput::set_observer, observer, user_data);
}

// The method takes the options by reference, so a null pointer must be turned away before it is
// dereferenced. A null output ends in the same error and log line, where the printed pointer shows
// which of the two was missing.
QavraError qavra_video_output_set_options(QavraVideoOutput* output, const QavraVideoOutputOptions* options) {
  if (output && options) return call(output, &QavraVideoOutput::set_options, *options);
  kLog.error("[video_output_set_options] failed reason=invalid_argument output=%p", output);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

// The view is tested before the output: a dead view gives ALREADY_DESTROYED even if the output is
// null. A null view goes on to attach_view.
QavraError qavra_video_output_attach_view(QavraVideoOutput* output, QavraVideoVout* vout) {
  if (!is_null_or_live(vout)) return QAVRA_ERROR_ALREADY_DESTROYED;
  // Only adds a log line. The flow goes on, and the error for the null output comes from `call`.
  if (!output) kLog.error("[video_output_attach_view] failed reason=output_null");
  return call(output, &QavraVideoOutput::attach_view, vout);
}

QavraError qavra_video_output_detach_view(QavraVideoOutput* output) {
  return call(output, &QavraVideoOutput::detach_view);
}

// Follows the same rules as the audio version, but a success is also logged, as the shared method
// does so for video alone.
QavraError qavra_video_output_set_buffer_options(QavraVideoOutput* output, const QavraOutputBufferOptions* options) {
  return call(output, &QavraVideoOutput::set_buffer_options, options);
}

QavraError qavra_video_output_start_raw_dump(QavraVideoOutput* output) {
  return call(output, &QavraVideoOutput::start_raw_dump);
}

QavraError qavra_video_output_stop_raw_dump(QavraVideoOutput* output) {
  return call(output, &QavraVideoOutput::stop_raw_dump);
}

QavraError qavra_video_output_get_debug_snapshot(QavraVideoOutput* output,
                                                 QavraVideoOutputDebugSnapshot* out_snapshot) {
  return call(output, &QavraVideoOutput::get_debug_snapshot, out_snapshot);
}

QavraError qavra_metrics_video_output_get_snapshot(QavraVideoOutput* output,
                                                   QavraVideoOutputMetricsSnapshot* out_snapshot) {
  return call(output, &QavraVideoOutput::get_metrics_snapshot, out_snapshot);
}

QavraError qavra_metrics_video_output_reset_session(QavraVideoOutput* output) {
  return call(output, &QavraVideoOutput::reset_metrics_session);
}
