#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace qavra::test {

/// A PulseAudio daemon of the test's own, which this process and its children use for as long as it lives.
///
/// It has silent sinks in place of hardware. What is played to a sink can be captured from the source "<sink>.monitor".
/// The first sink and its monitor are the defaults, so the default microphone hears the default speaker. PULSE_SINK and
/// PULSE_SOURCE choose others.
class SoundServer {
 public:
  explicit SoundServer(const std::vector<std::string>& sinks = {"room"});

  /// For stopping or killing it.
  Process& daemon() { return daemon_; }

 private:
  TempDir home_;
  ScopedEnv address_;
  ScopedEnv cookie_;
  Process daemon_;
};

}  // namespace qavra::test
