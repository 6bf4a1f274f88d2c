#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/process.h"

namespace qavra::test {

struct Certificate {
  std::string file;
  std::string key_file;
};

/// A self-signed certificate whose common name is "localhost". `alternative_name` reads "DNS:name" or "IP:address".
inline Certificate make_certificate(const TempDir& dir, const std::string& alternative_name) {
  const Certificate made{dir / "certificate.pem", dir / "key.pem"};
  output_of({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=" + alternative_name, "-out", made.file, "-keyout",
             made.key_file});
  return made;
}

/// A real HTTP or HTTPS server, in another process, that answers each connection as the test tells it to.
class ScriptedServer {
 public:
  ScriptedServer() : ScriptedServer(Command{QAVRA_PYTHON, "-S", kScript}) {}
  explicit ScriptedServer(const Certificate& tls)
      : ScriptedServer(Command{QAVRA_PYTHON, "-S", kScript, tls.file, tls.key_file}) {}

  const std::string& port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + port_; }

  void will_reply(std::string_view bytes) { process_.write_line(hex(bytes)); }
  void will_reply_ok(const std::string& body) {
    will_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void will_stay_silent() { process_.write_line("silent"); }
  void will_hang_up() { process_.write_line("hang-up"); }
  /// The reply, one byte every `interval`.
  void will_trickle(std::string_view bytes, std::chrono::milliseconds interval) {
    process_.write_line("trickle " + std::to_string(interval.count()) + " " + hex(bytes));
  }
  /// `head`, then `unit` again and again until the client gives up.
  void will_flood(std::string_view head, std::string_view unit) {
    process_.write_line("flood " + hex(head) + " " + hex(unit));
  }
  /// Only with TLS: its side of the handshake, one byte every `interval`.
  void will_trickle_handshake(std::chrono::milliseconds interval) {
    process_.write_line("slow-handshake " + std::to_string(interval.count()));
  }
  /// After the request of a trickle or a flood, or after a slow handshake: the bytes that went out before the client
  /// gave up.
  long long bytes_sent(std::chrono::seconds patience = std::chrono::seconds(60)) {
    const std::string line = process_.read_line(patience).value();
    return std::stoll(line.substr(line.find(' ') + 1));
  }

  std::string next_request() {
    const std::string hex = process_.read_line().value();
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }

 private:
  static constexpr char kScript[] = QAVRA_TESTS_DIR "/support/scripted_server.py";
  static constexpr char kDigits[] = "0123456789abcdef";

  static std::string hex(std::string_view bytes) {
    std::string hex;
    for (const unsigned char byte : bytes) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
    return hex;
  }

  explicit ScriptedServer(const Command& command) : process_(command), port_(process_.read_line().value()) {}

  Process process_;
  std::string port_;
};

}  // namespace qavra::test
