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
  --seconds N         hang up after N seconds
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

/// The library's errors while a step with the server is under way: if the step fails, they tell why, for example what
/// the server answered. The terminal is otherwise for the status lines.
struct Reasons {
  std::mutex mutex;  // Guards the two below; the library logs from several threads.
  bool collecting = false;
  std::vector<std::string> lines;
} g_reasons;

void collect_errors(const char*, QavraLogLevel level, const char*, const char* format, va_list arguments) {
  if (level < QAVRA_LOG_LEVEL_ERROR) return;
  std::string line(1024, '\0');
  const int length = std::vsnprintf(line.data(), line.size(), format, arguments);
  line.resize(static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(line.size()) - 1)));
  const std::lock_guard lock(g_reasons.mutex);
  if (g_reasons.collecting) g_reasons.lines.push_back(std::move(line));
}

/// Runs `step`. If it throws, first prints what the library said was wrong meanwhile.
template <typename Step>
auto explained(Step step) {
  const auto collect = [](bool on) {
    const std::lock_guard lock(g_reasons.mutex);
    g_reasons.collecting = on;
    if (on) g_reasons.lines.clear();
  };
  collect(true);
  try {
    auto result = step();
    collect(false);
    return result;
  } catch (const std::exception&) {
    collect(false);
    for (const std::string& line : g_reasons.lines) std::fprintf(stderr, "qavra-call: %s\n", line.c_str());
    throw;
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

/// Prints a line a second until the call ends. Gives the error that ended it, unless that was one side hanging up.
///
/// A call that is dialled is connected once its channels are open. One that is accepted is handed over before they
/// are, and may never get them: it counts as connected when the peer's media arrives.
QavraError stay_in(Call& call, unsigned seconds, bool accepted) {
  while (!g_interrupted && call.state() < QAVRA_CONN_STATE_CONNECTED) std::this_thread::sleep_for(10ms);
  if (call.state() != QAVRA_CONN_STATE_CONNECTED) return call.error();
  std::puts(accepted ? "Accepted a call." : "Connected.");
  call.request_video();

  const Clock::time_point start = Clock::now();
  unsigned elapsed = 0;
  bool told = !accepted;
  while (!g_interrupted && call.state() == QAVRA_CONN_STATE_CONNECTED && (seconds == 0 || elapsed < seconds)) {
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
  explained([&] {
    call.dial(options.device.c_str(), token.c_str());
    return true;
  });
  check(stay_in(call, options.seconds, /*accepted=*/false), "keep the call");
}

void listen(const Options& options, const std::string& secret, const Devices& devices) {
  const QavraConnServiceOptions login{options.device.c_str(), secret.c_str()};
  const QavraConnServiceObserver observer{.on_connected = [](QavraConnService*, QavraConn* conn, void*) {
    if (g_busy.exchange(true)) return qavra_conn_destroy(conn);  // One call at a time.
    g_incoming = conn;
  }};
  const auto service = explained([&] {
    return make<QavraConnService>(
        [&](QavraConnService** out) { return qavra_conn_service_start(&login, &observer, nullptr, out); },
        [](QavraConnService* running) {
          qavra_conn_service_stop(running);
          qavra_conn_destroy(g_incoming.exchange(nullptr));
        },
        "start the device");
  });
  std::printf("Waiting for calls as %s.\n", options.device.c_str());

  for (; !g_interrupted; std::this_thread::sleep_for(10ms)) {
    QavraConn* const conn = g_incoming.exchange(nullptr);
    if (!conn) continue;
    Call call({conn, qavra_conn_destroy}, devices);
    if (const QavraError error = stay_in(call, options.seconds, /*accepted=*/true))
      std::printf("The call broke off: %s\n", describe(error).c_str());
    g_busy = false;
  }
}

void run(const Options& options) {
  const std::string secret = read_secret(options);
  qavra_logging_set_print_function(collect_errors);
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
