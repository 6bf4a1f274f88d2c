// One end of a call: engine_peer ENDPOINT. Takes commands from its input, prints their results and the engine's
// reports, and exits at the end of the input whatever is going on. Commands apply to the newest connection.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "engine/reports.h"
#include "support/wait.h"

namespace {

using namespace qavra::engine;

constexpr uint8_t kAac = 3;
constexpr uint8_t kH264 = 66;

std::atomic<_qavra_conn*> g_conn = nullptr;

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

/// Tries again while the channel is not open yet, or is full.
void deliver(auto send, auto... arguments) {
  int result = 0;
  const auto settled = [&] {
    result = send(g_conn, arguments...);
    return result != QAVRA_E_INVALID_HANDLE && result != QAVRA_E_BUSY;
  };
  if (!qavra::test::wait_until(settled) || result < 0) print("send failed " + std::to_string(result));
}

void send_one_of_each() {
  const std::string picture = reports::large_payload();
  const QAVRAFRAMEINFO message{1, kMediaMessage, 0, 0, 10, 4};
  const QAVRAFRAMEINFO audio{2, kAac, 3, 0, 20, 5};
  const QAVRAFRAMEINFO key{3, kH264, kFrameFlagKey, 0, 30, static_cast<uint32_t>(picture.size())};
  deliver(QaVraSendCommand, 0x2001u, "hello", 5u);
  for (const auto request :
       {QaVraRequestKeyFrame, QaVraSubscribeVideo, QaVraUnsubscribeVideo, QaVraSubscribeAudio, QaVraUnsubscribeAudio}) {
    deliver(request, uint8_t{7});
  }
  deliver(QaVraSendMessageStream, &message, "note");
  deliver(QaVraSendAudioStream, &audio, "sound");
  deliver(QaVraSendVideoStream, &key, picture.data());
}

/// Sends until the process ends, through every disconnect and on every new connection.
void flood(uint8_t media) {
  const QAVRAFRAMEINFO info{1, media, kFrameFlagKey, 0, 0, 5};
  for (;;) {
    QaVraSendMessageStream(g_conn, &info, "flood");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void obey(const std::string& line) {
  std::string verb, first, second;
  std::istringstream(line) >> verb >> first >> second;
  const auto given = [](const std::string& word) { return word.empty() ? nullptr : word.c_str(); };
  int result = 0;
  if (verb == "start") result = QaVraStart(given(first), &reports::kCallbacks);
  if (verb == "stop") result = QaVraStop();
  if (verb == "connect") result = QaVraConnect(first.c_str(), given(second), reports::on_completion, nullptr);
  if (verb == "disconnect") result = QaVraDisconnect(g_conn);
  if (verb == "send") send_one_of_each();
  if (verb == "flood") {
    for (const uint8_t media : {kAac, kH264, kH264}) std::thread(flood, media).detach();
  }
  if (result != 0) print("refused " + std::to_string(result));
}

}  // namespace

int main(int, char** argv) {
  reports::sink = [](_qavra_conn* conn, const std::string& line) {
    static _qavra_conn* flooded = nullptr;  // Only the first frame of each flood is printed.
    if (line == "accepted" || line == "connected 0") g_conn = conn;
    if (line.find("[flood]") == std::string::npos) return print(line);
    if (std::exchange(flooded, conn) != conn) print("flooded");
  };
  QaVraSetOption(QAVRA_OPT_SERVICE_ENDPOINT, argv[1], 0);
  QaVraInit();
  for (std::string line; std::getline(std::cin, line);) obey(line);
}
