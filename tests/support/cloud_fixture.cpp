/*
 * Runs a real qavra-cloud process for tests, on a directory that belongs to the fixture. The
 * constructor lets the program initialise the directory, writes the test's configuration into it
 * and starts the server, whose first announcement tells the endpoint and port. Directory and port
 * outlast a stop, so a later start brings the server back at the same place with the same
 * settings.
 */
#include "support/cloud_fixture.h"

#include <csignal>
#include <stdexcept>

#include "wire/json.h"

namespace qavra::test {
namespace {

using rtc::Json;

constexpr char kProgram[] = QAVRA_BIN_DIR "/qavra-cloud";

Json access_token(const char* token, const std::vector<const char*>& devices) {
  Json allowed = Json::array();
  for (const char* device : devices) allowed.append(Json::string(device));
  return Json::object().set("token", token).set("devices", std::move(allowed));
}

Json storage_json(const CloudOptions::Storage& storage) {
  return Json::object()
      .set("endpoint", storage.endpoint)
      .set("bucket", storage.bucket)
      .set("root_path", storage.root_path)
      .set("access_key_id", storage.access_key_id)
      .set("access_key_secret", storage.access_key_secret)
      .set("security_token", storage.security_token)
      .set("region", storage.region);
}

// Builds the three kinds of access the tests need: a token for all devices, one that also carries
// an expiry, and one for the second device alone.
std::string config_text(const CloudOptions& options) {
  const std::vector<const char*> all{CloudFixture::kDevice, CloudFixture::kSecondDevice, CloudFixture::kThirdDevice};
  Json devices = Json::array();
  for (const char* id : all) devices.append(Json::object().set("id", id).set("secret", CloudFixture::secret(id)));
  Json tokens = Json::array()
                    .append(access_token(CloudFixture::kToken, all))
                    .append(access_token(CloudFixture::kExpiredToken, all).set("expires", 1))
                    .append(access_token(CloudFixture::kRestrictedToken, {CloudFixture::kSecondDevice}));
  Json servers = Json::array();
  // The names bind by position, so they must keep the order of the fields in IceServer.
  for (const auto& [url, username, password] : options.ice_servers) {
    servers.append(Json::object().set("url", url).set("username", username).set("password", password));
  }
  Json config = Json::object()
                    .set("address", options.address)
                    .set("signalling_key", "a-signalling-key-that-is-only-for-tests")
                    .set("caller_token_seconds", options.caller_token_seconds)
                    .set("devices", std::move(devices))
                    .set("tokens", std::move(tokens))
                    .set("ice_servers", std::move(servers))
                    .set("relay_only", Json::boolean(options.relay_only))
                    .set("tcp_candidates", Json::boolean(options.tcp_candidates));
  // Without storage options the key is left out altogether, rather than written with empty values.
  if (options.storage) config.set("storage", storage_json(*options.storage));
  return config.dump();
}

}  // namespace

CloudFixture::CloudFixture(const CloudOptions& options) {
  output_of({kProgram, "init", directory_.path(), options.address});
  // Written after init, so that this text is what the server finds when it starts.
  put_file(directory_ / "config.json", config_text(options));
  start();
}

void CloudFixture::start() {
  server_.emplace(Command{kProgram, "serve", directory_.path(), "--port", std::to_string(port_)});
  const auto line = server_->read_line_with("listening on ");
  if (!line) throw std::runtime_error("qavra-cloud did not start");
  endpoint_ = line->substr(line->rfind(' ') + 1);
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

// Needs a running server, so a second stop must have a start in between. The result is -1 when
// wait gives no status.
int CloudFixture::stop() {
  server_->signal(SIGTERM);
  const int status = server_->wait().value_or(-1);
  server_.reset();
  return status;
}

}  // namespace qavra::test
