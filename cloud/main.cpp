#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>

#include "cloud/commands.h"
#include "foundation/text.h"

namespace {

using qavra::cloud::ListenOptions;

constexpr int kUsageError = 2;
constexpr char kUsage[] =
    "usage: qavra-cloud init DIR [HOST...]                  write a configuration and a certificate\n"
    "       qavra-cloud serve DIR [--address IP] [--port N]  run the server; port 0 picks a free one\n";

std::optional<ListenOptions> parse_listen_options(std::span<const std::string> words) {
  ListenOptions options;
  for (; words.size() >= 2; words = words.subspan(2)) {
    if (words[0] == "--address") {
      options.address = words[1];
      continue;
    }
    options.port = qavra::parse_integer<std::uint16_t>(words[1]);
    if (words[0] != "--port" || !options.port) return std::nullopt;
  }
  if (!words.empty()) return std::nullopt;
  return options;
}

bool run_command(const std::string& command, const std::string& directory, const std::vector<std::string>& rest) {
  if (directory.starts_with('-')) return false;
  if (command == "init") {
    qavra::cloud::init(directory, rest);
    return true;
  }
  const auto options = command == "serve" ? parse_listen_options(rest) : std::nullopt;
  if (options) qavra::cloud::serve(directory, *options);
  return options.has_value();
}

}  // namespace

int main(int argc, char** argv) try {
  for (const std::string_view word : std::span(argv + 1, argv + argc)) {
    if (word == "--help" || word == "-h") return std::fputs(kUsage, stdout) < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
  }
  if (argc >= 3 && run_command(argv[1], argv[2], {argv + 3, argv + argc})) return EXIT_SUCCESS;
  std::fputs(kUsage, stderr);
  return kUsageError;
} catch (const std::exception& error) {
  std::fprintf(stderr, "qavra-cloud: %s\n", error.what());
  return EXIT_FAILURE;
}
