#include <glib-unix.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "cloud/commands.h"
#include "cloud/connection_service.h"
#include "cloud/signal_hub.h"
#include "cloud/upload_service.h"

namespace qavra::cloud {
namespace {

// Each listening device holds a socket, and the usual soft limit is about a thousand.
void allow_many_sockets() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Loopback by the name in the certificate; any other address, the wildcards too, as it stands.
std::string host_for(const std::string& address) {
  if (address == "127.0.0.1") return "localhost";
  return address.find(':') == std::string::npos ? address : '[' + address + ']';
}

}  // namespace

void serve(const std::filesystem::path& directory, const ListenOptions& options) {
  const Config config = load_config(directory / kConfigFile);
  HttpsServer server(directory / kCertificateFile, directory / kKeyFile);
  ConnectionService connection_service(config, server);
  SignalHub hub(config, server);
  add_upload_routes(config, server);

  const rtc::Owned<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  const auto quit = [](void* running) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(running));
    return G_SOURCE_REMOVE;
  };
  for (const int signal : {SIGINT, SIGTERM}) g_unix_signal_add(signal, quit, loop.get());

  allow_many_sockets();
  const std::string address = options.address.value_or(config.address);
  const std::uint16_t port = server.listen(address, options.port.value_or(config.port));
  std::printf("listening on https://%s:%d\n", host_for(address).c_str(), port);
  std::fflush(stdout);
  g_main_loop_run(loop.get());
}

}  // namespace qavra::cloud
