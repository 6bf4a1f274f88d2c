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
  /// With a `clock_rate` other than 1, the sinks' sample clocks run that much fast or slow against the system's, as
  /// a sound card's crystal does against another's.
  explicit SoundServer(const std::vector<std::string>& sinks = {"room"}, double clock_rate = 1);

  /// What a child process needs to use this server, rather than the one of the process that started it.
  Environment environment() const;

  /// For stopping or killing it.
  Process& daemon() { return daemon_; }

 private:
  TempDir home_;
  ScopedEnv address_;
  ScopedEnv cookie_;
  Process daemon_;
};

}  // namespace qavra::test
