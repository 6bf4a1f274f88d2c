#include "support/sound_server.h"

#include <cstdio>
#include <stdexcept>

namespace qavra::test {
namespace {

Command daemon_command(const std::string& socket, const std::vector<std::string>& sinks) {
  Command command{"pulseaudio",        "-n",
                  "--daemonize=no",    "--exit-idle-time=-1",
                  "--use-pid-file=no", "--disable-shm=yes",
                  "--realtime=no",     "--high-priority=no",
                  "--log-level=error"};
  for (const std::string& sink : sinks) {
    // With rewinds an idle sink renders two seconds ahead, and a new stream waits for that.
    command.push_back("--load=module-null-sink rate=48000 channels=2 norewinds=1 sink_name=" + sink);
  }
  command.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket);
  return command;
}

Environment daemon_environment(const TempDir& home, double clock_rate) {
  Environment environment{{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"XDG_RUNTIME_DIR", home.path()}};
  if (clock_rate != 1) {
    // The daemon's clock runs at this rate from its start; a null sink takes its samples at the pace of that clock.
    char rate[32];
    std::snprintf(rate, sizeof rate, "+0 x%.7f", clock_rate);
    environment.insert({{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"}, {"FAKETIME", rate}});
  }
  return environment;
}

}  // namespace

SoundServer::SoundServer(const std::vector<std::string>& sinks, double clock_rate)
    : address_("PULSE_SERVER", "unix:" + home_ / "socket"),
      cookie_("PULSE_COOKIE", home_ / "cookie"),
      daemon_(daemon_command(home_ / "socket", sinks), daemon_environment(home_, clock_rate)) {
  const auto ready = [&] {
    return std::filesystem::exists(home_ / "socket") && run({"pactl", "set-default-sink", sinks.front()}).status == 0;
  };
  if (!wait_until(ready)) throw std::runtime_error("the sound server did not start");
}

Environment SoundServer::environment() const {
  return {{"PULSE_SERVER", "unix:" + home_ / "socket"}, {"PULSE_COOKIE", home_ / "cookie"}};
}

}  // namespace qavra::test
