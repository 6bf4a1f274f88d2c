/*
 * Builds the environments and command lines of the child processes, and reads their reports. A
 * child is either this same program with a role option or the Python script. Every report passes
 * through Peer::read(), which takes one line and checks its name, so reads must follow the order
 * in which the role reports.
 */
#include "harness/stage.h"

#include <iterator>
#include <sstream>

namespace qavra::bench {
namespace {

using test::CloudFixture;

// Must outlast the longest quiet stretch of a role: the long audio talk submits for 64 s before it
// reports.
constexpr std::chrono::seconds kLongestSilence = 90s;

}  // namespace

test::Environment Stage::environment(const test::Environment& extra) const {
  test::Environment environment = extra;
  // merge() leaves existing keys alone, so `extra` wins over these defaults.
  environment.merge(test::Environment{{"QAVRA_CA_FILE", cloud_.ca_file()},
                                      {"QAVRA_CAMERA", "pattern"},
                                      {"QAVRA_NETWORK_DIAGNOSTICS", "0"},
                                      {"QXRTC_BIND_ADDRESS", "127.0.0.1"},
                                      {"PYTHONPATH", QAVRA_SOURCE_DIR "/tests/support"},
                                      {"PYTHONDONTWRITEBYTECODE", "1"},
                                      {kEndpointVariable, cloud_.endpoint()},
                                      {kLogRootVariable, logs_ / std::to_string(++processes_)}});
  return environment;
}

test::Command Stage::command(const Role& role) const {
  return {std::filesystem::read_symlink("/proc/self/exe"), kRoleOption, role.name()};
}

// The listening side presents the secret and the calling side the token, as Listener and Link do.
test::Command Stage::aiortc_callee(const char* role) const { return aiortc(role, "listen", CloudFixture::secret()); }

test::Command Stage::aiortc_caller(const char* role) const { return aiortc(role, "call", CloudFixture::kToken); }

test::Command Stage::aiortc(const char* role, const char* side, const std::string& credential) const {
  constexpr char kScript[] = QAVRA_SOURCE_DIR "/bench/measurements/aiortc_ends.py";
  return {QAVRA_PYTHON, kScript, role, cloud_.endpoint(), side, CloudFixture::kDevice, credential};
}

Values Peer::read(const std::string& name) {
  // When no line comes, the empty string fails the name check below and throws.
  std::istringstream line(process_.read_line(kLongestSilence).value_or(""));
  std::string reported;
  if (!(line >> reported) || reported != name) throw std::runtime_error("a peer did not report \"" + name + '"');
  return {std::istream_iterator<double>(line), {}};
}

}  // namespace qavra::bench
