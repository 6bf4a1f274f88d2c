/// The way out: an input's frame goes to each connection that it is bound to and whose gate is open.
#pragma once

#include <qavra/error.h>
#include <qavra/media.h>

namespace qavra::facade {

class Input;

/// Every connection is served; the result is the first error of a send.
QavraError send_to_bindings(Input& input, const QavraAudioEncodedFrame& frame);
QavraError send_to_bindings(Input& input, const QavraVideoEncodedFrame& frame);

}  // namespace qavra::facade
