/// What runs in the benchmark's first process, which starts the others and only collects their reports.
#pragma once

#include "harness/role.h"
#include "support/cloud_fixture.h"

namespace qavra::bench {

/// A qavra-cloud on loopback, and what a process needs to use it.
class Stage {
 public:
  /// With a new log directory each time, and with `extra` added.
  test::Environment environment(const test::Environment& extra = {}) const;

  test::Command command(const Role& role) const;
  /// One end of measurements/aiortc_ends.py.
  test::Command aiortc_callee(const char* role) const;
  test::Command aiortc_caller(const char* role) const;

 private:
  test::Command aiortc(const char* role, const char* side, const std::string& credential) const;

  test::CloudFixture cloud_;
  test::TempDir logs_;
  mutable int processes_ = 0;
};

/// A process that plays a role. It is killed at the end of the scope.
class Peer {
 public:
  Peer(const Stage& stage, const test::Command& command, const test::Environment& extra = {})
      : process_(command, stage.environment(extra)) {}
  Peer(const Stage& stage, const Role& role, const test::Environment& extra = {})
      : Peer(stage, stage.command(role), extra) {}

  void cue() { process_.write_line(""); }
  void wait_for_exit() { process_.wait(); }

  /// Waits for the next report, and throws unless it has this name.
  Values read(const std::string& name);
  double read_value(const std::string& name) { return read(name).at(0); }
  Timeline read_timeline(const std::string& name) { return to_timeline(read(name)); }

 private:
  test::Process process_;
};

/// Two peers that are connected and have been told to start.
class Call {
 public:
  /// Each part may have an environment of its own, as for a sound server.
  template <typename Part>
  Call(const Stage& stage, const Part& callee_part, const Part& caller_part, const test::Environment& callee_extra = {},
       const test::Environment& caller_extra = {})
      : callee(stage, callee_part, callee_extra), caller(when_listening(stage), caller_part, caller_extra) {
    for (Peer* peer : {&callee, &caller}) peer->read("ready");
    for (Peer* peer : {&callee, &caller}) peer->cue();
  }

  Peer callee;
  Peer caller;

 private:
  const Stage& when_listening(const Stage& stage) {
    callee.read("listening");
    return stage;
  }
};

}  // namespace qavra::bench
