#pragma once

#include <cstdint>
#include <string>

#include "build_settings.h"
#include "engine/http/encoding.h"
#include "support/process.h"

namespace qavra::engine {

/// A real HTTP or HTTPS server, in another process, that answers each connection as the test tells it to.
class ScriptedServer {
 public:
  /// With the paths of a certificate and its key it speaks TLS.
  explicit ScriptedServer(test::Command tls_files = {})
      : process_(command(std::move(tls_files))), port_(process_.read_line().value()) {}

  const std::string& port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + port_; }

  void will_reply(std::string_view bytes) { process_.write_line(to_hex(bytes)); }
  void will_reply_ok(const std::string& body) {
    will_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void will_stay_silent() { process_.write_line("silent"); }
  void will_hang_up() { process_.write_line("hang-up"); }

  std::string next_request() {
    const std::string hex = process_.read_line().value();
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }

 private:
  static test::Command command(test::Command arguments) {
    arguments.insert(arguments.begin(), {QAVRA_PYTHON, "-S", QAVRA_TESTS_DIR "/engine/scripted_server.py"});
    return arguments;
  }

  test::Process process_;
  std::string port_;
};

/// The connect string that holds `protocol`, the JSON of one signalling route.
inline std::string connect_string(const std::string& protocol) {
  constexpr uint8_t kTable[] = {QAVRA_CONNECT_SCRAMBLE_TABLE};
  std::string json = R"({"p2p_protocols":{"qxwebrtc2":)" + protocol + "}}";
  for (size_t i = 0; i < json.size(); ++i) json[i] ^= static_cast<char>(kTable[i % 8]);
  return to_base64(json);
}

/// The service's answer to a device start or lookup that succeeds.
inline std::string route_reply(int ttl = 0, int inner_ttl = 0) {
  const std::string route =
      R"({"signal_addr":"wss://signal","signal_token":"ticket","ttl":)" + std::to_string(inner_ttl) + "}";
  return R"({"code":0,"data":{"ttl":)" + std::to_string(ttl) + R"(,"connect_str":")" + connect_string(route) + "\"}}";
}

}  // namespace qavra::engine
