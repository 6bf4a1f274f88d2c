/*
 * Reads the JSON configuration into a Config, and throws at the first member that breaks a rule.
 * Small readers each take a JSON object and a member's name, check the value and return it;
 * read_device, read_token and read_storage build the records from them. Devices are read before
 * tokens, because a token may name only a listed device. Optional members that are absent keep the
 * defaults of Config.
 */
#include "cloud/config.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "wire/text.h"

namespace qavra::cloud {
namespace {

using rtc::JsonView;

// What the library's credential fields hold.
constexpr std::size_t kMaxDeviceIdLength = 23;
constexpr std::size_t kMaxDeviceSecretLength = 63;
constexpr std::size_t kMaxTokenLength = 512;
constexpr std::size_t kMinKeyLength = 32;
constexpr std::size_t kMaxTextLength = 8192;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

[[noreturn]] void refuse(const std::string& fault) {
  throw std::runtime_error(std::string(kConfigFile) + ": " + fault);
}

// A missing or non-text member becomes an empty string, which is refused like any other bad one,
// so a member read this way is required unless the caller first checks that it is present. A
// device id of 24 characters gives "config.json: id must be 1 to 23 visible ASCII characters".
std::string word(JsonView object, const char* member, std::size_t max_length = kMaxTextLength) {
  std::string value = object[member].text().value_or("");
  if (!rtc::is_token(value, max_length)) {
    refuse(std::string(member) + " must be 1 to " + std::to_string(max_length) + " visible ASCII characters");
  }
  return value;
}

// An absent member gives nullopt, so that the caller can keep its default, while one that is there
// but wrong is refused: a port of 70000 throws, and no port leaves 8443.
std::optional<std::int64_t> number(JsonView object, const char* member, std::int64_t min, std::int64_t max) {
  const auto value = object[member].integer(min, max);
  if (!value && object[member].present()) {
    refuse(std::string(member) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

std::vector<JsonView> list(JsonView object, const char* member) {
  // An absent member fails too, so a configuration without tokens still needs an empty array.
  if (!object[member].is_array()) refuse(std::string(member) + " must be an array");
  return object[member].items();
}

void read_device(JsonView device, Config& config) {
  const std::string id = word(device, "id", kMaxDeviceIdLength);
  if (id.find(',') != std::string::npos) refuse("a device id must not hold a comma");
  // emplace leaves the map as it was when the id is there already, and says so in `second`.
  if (!config.device_secrets.emplace(id, word(device, "secret", kMaxDeviceSecretLength)).second) {
    refuse("the device " + id + " is listed twice");
  }
}

AccessToken read_token(JsonView object, const Config& config) {
  AccessToken token{.token = word(object, "token", kMaxTokenLength),
                    .expires = number(object, "expires", 0, rtc::Json::kMaxInteger)};
  for (const JsonView device : list(object, "devices")) {
    // A value that is not text becomes empty, which no listed id can be, so the check below
    // refuses it as well.
    const std::string id = device.text().value_or("");
    if (!config.device_secrets.contains(id)) refuse("a token names a device that is not listed");
    token.devices.insert(id);
  }
  return token;
}

// Only region may be left out; it is then empty.
Storage read_storage(JsonView object) {
  return {.endpoint = word(object, "endpoint"),
          .bucket = word(object, "bucket"),
          .root_path = word(object, "root_path"),
          .access_key_id = word(object, "access_key_id"),
          .access_key_secret = word(object, "access_key_secret"),
          .security_token = word(object, "security_token"),
          .region = object["region"].text().value_or("")};
}

rtc::IcePolicy read_ice(JsonView root) {
  const auto policy = rtc::read_ice_policy(root);
  if (!policy) refuse("ice_servers, tcp_candidates or relay_only is malformed");
  return *policy;
}

}  // namespace

Config load_config(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream) throw std::runtime_error("cannot read " + file.string() + "; `qavra-cloud init` writes it");
  const auto document = rtc::Json::parse(std::string(std::istreambuf_iterator<char>(stream), {}));
  if (!document || !document->view().is_object()) refuse("not a JSON object");
  const JsonView root = document->view();

  Config config;
  if (root["address"].present()) config.address = word(root, "address");
  // The range makes the cast lossless, and 0 passes too.
  config.port = static_cast<std::uint16_t>(number(root, "port", 0, UINT16_MAX).value_or(config.port));
  config.signalling_key = word(root, "signalling_key");
  if (config.signalling_key.size() < kMinKeyLength) {
    refuse("signalling_key must have at least " + std::to_string(kMinKeyLength) + " characters");
  }
  config.caller_token_seconds =
      number(root, "caller_token_seconds", 1, kSecondsPerDay).value_or(config.caller_token_seconds);
  for (const JsonView device : list(root, "devices")) read_device(device, config);
  for (const JsonView token : list(root, "tokens")) config.tokens.push_back(read_token(token, config));
  config.ice = read_ice(root);
  if (root["storage"].present()) config.storage = read_storage(root["storage"]);
  return config;
}

}  // namespace qavra::cloud
