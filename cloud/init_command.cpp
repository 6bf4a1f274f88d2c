#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "cloud/commands.h"
#include "cloud/config.h"
#include "common/certificate.h"
#include "common/random.h"
#include "foundation/file.h"

namespace qavra::cloud {
namespace {

namespace fs = std::filesystem;
using rtc::Json;

constexpr char kFirstDevice[] = "device-1";
constexpr std::size_t kSecretBytes = 24;
constexpr std::size_t kKeyBytes = 32;

std::string first_config() {
  const Config defaults;
  Json device = Json::object().set("id", kFirstDevice).set("secret", rtc::random_hex(kSecretBytes));
  Json token = Json::object()
                   .set("token", rtc::random_hex(kSecretBytes))
                   .set("devices", Json::array().append(Json::string(kFirstDevice)));
  return Json::object()
      .set("address", defaults.address)
      .set("port", defaults.port)
      .set("signalling_key", rtc::random_hex(kKeyBytes))
      .set("devices", Json::array().append(std::move(device)))
      .set("tokens", Json::array().append(std::move(token)))
      .set("ice_servers", Json::array())
      .dump_indented();
}

std::string alternative_names(std::vector<std::string> hosts) {
  hosts.emplace_back("127.0.0.1");
  std::string names = "DNS:localhost";
  for (const std::string& host : hosts) names += (g_hostname_is_ip_address(host.c_str()) ? ",IP:" : ",DNS:") + host;
  return names;
}

template <typename Write>
std::string to_pem(Write write) {
  const rtc::Owned<BIO, BIO_free> memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get())) throw std::runtime_error("cannot encode the certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

void write_new_file(const fs::path& path, const std::string& content) {
  File file = File::open(path, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (!file || !file.write(content) || !file.close()) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
}

/// What `serve` needs to be reached as the first of `hosts`: the server listens on loopback unless told otherwise,
/// and on addresses only, so a name stands for all of them.
std::string listen_option(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return "";
  return " --address " + (g_hostname_is_ip_address(hosts[0].c_str()) ? hosts[0] : std::string("0.0.0.0"));
}

}  // namespace

void init(const fs::path& directory, const std::vector<std::string>& hosts) {
  for (const char* name : {kConfigFile, kCertificateFile, kKeyFile}) {
    if (fs::exists(directory / name)) throw std::runtime_error((directory / name).string() + " already exists");
  }
  const rtc::Certificate certificate = rtc::make_certificate("qavra-cloud", alternative_names(hosts));
  umask(S_IRWXG | S_IRWXO);
  fs::create_directories(directory);
  write_new_file(directory / kKeyFile, to_pem([&](BIO* out) {
                   return PEM_write_bio_PrivateKey(out, certificate.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                 }));
  write_new_file(directory / kCertificateFile,
                 to_pem([&](BIO* out) { return PEM_write_bio_X509(out, certificate.x509.get()); }));
  write_new_file(directory / kConfigFile, first_config());

  std::printf(
      "Wrote %s. It holds the secret of the device \"%s\" and an access token that may call it.\n"
      "Start the server:        qavra-cloud serve %s%s\n"
      "Make clients trust it:   export QAVRA_CA_FILE=%s\n",
      (directory / kConfigFile).c_str(), kFirstDevice, directory.c_str(), listen_option(hosts).c_str(),
      fs::absolute(directory / kCertificateFile).c_str());
}

}  // namespace qavra::cloud
