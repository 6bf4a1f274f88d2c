#pragma once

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

  void will_reply(std::string_view bytes) {
    std::string hex;
    for (const unsigned char byte : bytes) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
    process_.write_line(hex);
  }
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
  static constexpr char kScript[] = QAVRA_TESTS_DIR "/support/scripted_server.py";
  static constexpr char kDigits[] = "0123456789abcdef";

  explicit ScriptedServer(const Command& command) : process_(command), port_(process_.read_line().value()) {}

  Process process_;
  std::string port_;
};

}  // namespace qavra::test
