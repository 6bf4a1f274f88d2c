// qavra-call: a call between two machines. call.cpp has the media; this file has the command line and the connections.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = R"(Usage: qavra-call listen DEVICE [OPTION...]   wait for calls as DEVICE
       qavra-call dial DEVICE [OPTION...]     call DEVICE

Both sides send and play audio and video. Ctrl-C hangs up.

  --endpoint URL      the qavra-cloud server (default: https://localhost:8443)
  --secret-file FILE  holds the device's secret (listen) or the access token (dial);
                      without it, QAVRA_DEVICE_SECRET or QAVRA_TOKEN does
  --seconds N         dial: hang up N seconds after the call connects;
                      listen: stop listening after N seconds
  --no-devices        leave the camera, microphone, speaker and screen alone
  --out DIR           write the log there, and what is received for a missing
                      speaker or screen, as audio.wav and snapshot.jpg
  --help

QAVRA_CA_FILE names the server's certificate, unless a public authority has signed that.
)";

struct Options {
  bool listen = false;
  std::string device;
  std::string endpoint;
  std::string secret_file;
  std::string out_dir;
  unsigned seconds = 0;
  bool use_hardware = true;
};

std::atomic<bool> g_interrupted = false;
std::atomic<QavraConn*> g_incoming = nullptr;  // From the network thread to the main one.
std::atomic<bool> g_busy = false;

/// The library's own words for what went wrong last: the quoted reason of its latest error line that has one. Its
/// other lines are for its log; the terminal is for the status lines.
struct Reason {
  std::mutex mutex;  // Guards the text; the library logs from several threads.
  std::string text;
} g_reason;

void keep_reason(const char*, QavraLogLevel level, const char*, const char* format, va_list arguments) {
  if (level < QAVRA_LOG_LEVEL_ERROR) return;
  std::string line(1024, '\0');
  const int length = std::vsnprintf(line.data(), line.size(), format, arguments);
  line.resize(static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(line.size()) - 1)));
  constexpr std::string_view kStart = "reason=\"";
  const std::size_t start = line.find(kStart), end = line.rfind('"');
  if (start == std::string::npos || end < start + kStart.size()) return;
  std::string reason = line.substr(start + kStart.size(), end - start - kStart.size());
  // A positive code is the server's.
  const std::size_t code = line.rfind("code=", start);
  if (code != std::string::npos && line[code + 5] != '-') {
    reason = "the server says " + reason + " (" + line.substr(code + 5, line.find(' ', code) - code - 5) + ")";
  }
  const std::lock_guard lock(g_reason.mutex);
  g_reason.text = std::move(reason);
}

void forget_reason() {
  const std::lock_guard lock(g_reason.mutex);
  g_reason.text.clear();
}

/// What went wrong: the library's reason, if it gave one since forget_reason(), else the error's name.
std::string why(QavraError error) {
  const std::lock_guard lock(g_reason.mutex);
  return g_reason.text.empty() ? describe(error) : g_reason.text;
}

/// Runs a step with the server. If it fails, says why.
template <typename Step>
auto explained(const std::string& doing, Step step) {
  forget_reason();
  try {
    return step();
  } catch (const Failure& failure) {
    throw std::runtime_error("cannot " + doing + ": " + why(failure.error));
  }
}

Options parse(const std::vector<std::string>& words) {
  if (words.size() < 2 || (words[0] != "listen" && words[0] != "dial"))
    throw std::invalid_argument("say listen or dial, and a device");
  Options options{.listen = words[0] == "listen", .device = words[1]};
  for (auto word = words.begin() + 2; word != words.end(); ++word) {
    const auto value = [&]() -> const std::string& {
      if (word + 1 == words.end()) throw std::invalid_argument(*word + " needs a value");
      return *++word;
    };
    if (*word == "--endpoint") {
      options.endpoint = value();
      // qavra-cloud speaks nothing else; "localhost:8443" would be taken for a scheme and a path.
      if (!options.endpoint.starts_with("https://")) {
        throw std::invalid_argument("--endpoint takes an https:// URL, such as https://localhost:8443, not \"" +
                                    options.endpoint + '"');
      }
    } else if (*word == "--secret-file") {
      options.secret_file = value();
    } else if (*word == "--out") {
      options.out_dir = value();
    } else if (*word == "--no-devices") {
      options.use_hardware = false;
    } else if (*word == "--seconds") {
      const std::string_view text = value();
      if (std::from_chars(text.begin(), text.end(), options.seconds).ptr != text.end() || options.seconds == 0) {
        throw std::invalid_argument("--seconds needs a positive number");
      }
    } else {
      throw std::invalid_argument("unknown option " + *word);
    }
  }
  return options;
}

/// Never from the command line, which every user of the machine can read.
std::string read_secret(const Options& options) {
  const char* variable = options.listen ? "QAVRA_DEVICE_SECRET" : "QAVRA_TOKEN";
  std::string secret;
  if (!options.secret_file.empty()) {
    if (!(std::ifstream(options.secret_file) >> secret))
      throw std::runtime_error("cannot read a secret from " + options.secret_file);
  } else if (const char* value = std::getenv(variable)) {
    secret = value;
  }
  if (secret.empty()) throw std::invalid_argument(std::string("set ") + variable + ", or give --secret-file");
  return secret;
}

/// Prints a line a second until the call ends, or until `until`. Gives the error that ended it, unless that was one
/// side hanging up. With `seconds`, hangs up that long after the call connects.
///
/// A call that is dialled is connected once its channels are open. One that is accepted is handed over before they
/// are, and may never get them: it counts as connected when the peer's media arrives.
QavraError stay_in(Call& call, bool accepted, unsigned seconds, Clock::time_point until = Clock::time_point::max()) {
  const auto going_on = [&] { return !g_interrupted && Clock::now() < until; };
  while (going_on() && call.state() < QAVRA_CONN_STATE_CONNECTED) std::this_thread::sleep_for(10ms);
  if (call.state() > QAVRA_CONN_STATE_CONNECTED) return call.error();
  if (call.state() == QAVRA_CONN_STATE_CONNECTED) {
    std::puts(accepted ? "Accepted a call." : "Connected.");
    call.request_video();
  }

  const Clock::time_point start = Clock::now();
  if (seconds) until = std::min(until, start + std::chrono::seconds(seconds));
  unsigned elapsed = 0;
  bool told = !accepted;
  while (going_on() && call.state() == QAVRA_CONN_STATE_CONNECTED) {
    std::this_thread::sleep_for(10ms);
    if (!told && call.receiving()) {
      std::puts("Connected.");
      told = true;
    }
    if (Clock::now() - start >= (elapsed + 1) * 1s) std::printf("%4u s  %s\n", ++elapsed, call.status().c_str());
  }
  const QavraError error = call.error();
  if (error && error != QAVRA_ERROR_TRANSPORT_REMOTE_CLOSED) return error;
  std::puts(error ? "The peer hung up." : "Hanging up.");
  return QAVRA_ERROR_OK;
}

void dial(const Options& options, const std::string& token, const Devices& devices) {
  Call call(
      make([](QavraConn** out) { return qavra_conn_create(nullptr, out); }, qavra_conn_destroy, "make a connection"),
      devices);
  const std::string calling = "call " + options.device;
  explained(calling, [&] { call.dial(options.device.c_str(), token.c_str()); });
  if (const QavraError error = stay_in(call, /*accepted=*/false, options.seconds)) {
    throw std::runtime_error((call.ever_connected() ? std::string("the call broke off") : "cannot " + calling) + ": " +
                             why(error));
  }
}

void listen(const Options& options, const std::string& secret, const Devices& devices) {
  const Clock::time_point until =
      options.seconds ? Clock::now() + std::chrono::seconds(options.seconds) : Clock::time_point::max();
  const QavraConnServiceOptions login{options.device.c_str(), secret.c_str()};
  const QavraConnServiceObserver observer{.on_connected = [](QavraConnService*, QavraConn* conn, void*) {
    if (g_busy.exchange(true)) return qavra_conn_destroy(conn);  // One call at a time.
    g_incoming = conn;
  }};
  const auto service = explained("listen as " + options.device, [&] {
    return make<QavraConnService>(
        [&](QavraConnService** out) { return qavra_conn_service_start(&login, &observer, nullptr, out); },
        [](QavraConnService* running) {
          qavra_conn_service_stop(running);
          qavra_conn_destroy(g_incoming.exchange(nullptr));
        },
        "start the device");
  });
  std::printf("Waiting for calls as %s.\n", options.device.c_str());

  for (; !g_interrupted && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    QavraConn* const conn = g_incoming.exchange(nullptr);
    if (!conn) continue;
    forget_reason();
    Call call({conn, qavra_conn_destroy}, devices);
    if (const QavraError error = stay_in(call, /*accepted=*/true, /*seconds=*/0, until))
      std::printf("The call broke off: %s\n", why(error).c_str());
    g_busy = false;
  }
  if (!g_interrupted) std::printf("Stopped listening after %u s.\n", options.seconds);
}

void run(const Options& options) {
  const std::string secret = read_secret(options);
  qavra_logging_set_print_function(keep_reason);
  setenv("QAVRA_PEMO_LOG_LEVEL", "0", /*overwrite=*/0);
  Devices devices(options.use_hardware, options.out_dir, "qavra-call: " + options.device);

  const QavraInitOptions init{.app_id = "qavra-call",
                              .endpoint = options.endpoint.c_str(),
                              .log_root_dir = options.out_dir.c_str(),
                              .console_log_enabled = 1};
  check(qavra_init(&init), "start the library");
  options.listen ? listen(options, secret, devices) : dial(options, secret, devices);
  devices.save_sound();
  qavra_uninit();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  for (const std::string& word : words) {
    if (word == "--help" || word == "-h") return std::fputs(kUsage, stdout) < 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const int number : {SIGINT, SIGTERM}) std::signal(number, [](int) { g_interrupted = true; });

  try {
    run(parse(words));
    return 0;
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "qavra-call: %s. Try --help.\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qavra-call: %s\n", error.what());
    return 1;
  }
}
