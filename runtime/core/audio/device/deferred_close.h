/// Closes a device for a thread that cannot wait for its callback, such as the thread of that very callback.
///
/// The close runs on a new thread, which holds `keep_alive` (whatever the callback's user data needs) until it is done.
/// The device's open and destroy wait for it, so its owner need not know about it.
#pragma once

#include <future>
#include <memory>

#include "audio/device/device.h"

namespace qavra::audio {

std::shared_future<void> close_deferred(QavraAudioAin& ain, std::shared_ptr<void> keep_alive);
std::shared_future<void> close_deferred(QavraAudioAout& aout, std::shared_ptr<void> keep_alive);

/// Returns at once inside the device's callback, which the close is waiting for.
void await_deferred_close(QavraAudioAin& ain);
void await_deferred_close(QavraAudioAout& aout);

}  // namespace qavra::audio
