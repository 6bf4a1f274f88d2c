#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <stdexcept>

#include "support/cloud_fixture.h"

namespace qavra::test {

/// An address of `host` with a port that was free a moment ago, and that nothing listens on.
inline sockaddr_in free_port_of(const std::string& host) {
  sockaddr_in address{.sin_family = AF_INET, .sin_addr = {inet_addr(host.c_str())}};
  socklen_t size = sizeof address;
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  if (!bound) throw std::runtime_error("cannot listen on " + host);
  return address;
}

/// A TURN server, coturn, on a free port of one of this machine's addresses.
class Relay {
 public:
  explicit Relay(const std::string& address = "127.0.0.1")
      : address_(free_port_of(address)),
        server_({"turnserver", "-n", "--listening-ip=" + address, "--relay-ip=" + address, "--listening-port=" + port(),
                 "--allow-loopback-peers", "--lt-cred-mech", "--user=user:password", "--realm=test", "--no-cli",
                 "--no-tls", "--no-dtls", "--no-rfc5780", "--relay-threads=1", "--no-stdout-log",
                 "--log-file=" + directory_ / "log", "--pidfile=" + directory_ / "pid", "--db=" + directory_ / "db"}) {
    if (!wait_until([this] { return accepts_connections(); })) throw std::runtime_error("coturn did not start");
  }

  /// `host` is a name or address that leads to it; `transport` is "udp" or "tcp".
  CloudOptions::IceServer ice_server(const std::string& host, const std::string& transport) const {
    return {"turn:" + host + ":" + port() + "?transport=" + transport, "user", "password"};
  }

 private:
  std::string port() const { return std::to_string(ntohs(address_.sin_port)); }

  bool accepts_connections() const {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    const bool accepted = connect(probe, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0;
    close(probe);
    return accepted;
  }

  const sockaddr_in address_;
  TempDir directory_;
  Process server_;
};

}  // namespace qavra::test
