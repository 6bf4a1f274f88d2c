#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string_view>

#include "cloud/commands.h"
#include "foundation/text.h"

namespace {

using qavra::cloud::ListenOptions;

constexpr int kUsageError = 2;
constexpr char kUsage[] =
    "usage: qavra-cloud init DIR [HOST...]                  write a configuration and a certificate\n"
    "       qavra-cloud serve DIR [--address IP] [--port N]  run the server; port 0 picks a free one\n";

/// A command line that cannot be followed, with the word that is wrong.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

ListenOptions parse_listen_options(std::span<const std::string> words) {
  ListenOptions options;
  for (; !words.empty(); words = words.subspan(2)) {
    if (words[0] != "--address" && words[0] != "--port") throw UsageError("unknown option " + words[0]);
    if (words.size() < 2) throw UsageError(words[0] + " needs a value");
    if (words[0] == "--address") {
      options.address = words[1];
      continue;
    }
    options.port = qavra::parse_integer<std::uint16_t>(words[1]);
    if (!options.port) throw UsageError("--port takes a number from 0 to 65535, not \"" + words[1] + '"');
  }
  return options;
}

bool run_command(const std::string& command, const std::string& directory, const std::vector<std::string>& rest) {
  if (directory.starts_with('-')) return false;
  if (command == "init") {
    qavra::cloud::init(directory, rest);
    return true;
  }
  if (command != "serve") return false;
  qavra::cloud::serve(directory, parse_listen_options(rest));
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  for (const std::string_view word : std::span(argv + 1, argv + argc)) {
    if (word == "--help" || word == "-h") return std::fputs(kUsage, stdout) < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
  }
  if (argc >= 3 && run_command(argv[1], argv[2], {argv + 3, argv + argc})) return EXIT_SUCCESS;
  std::fputs(kUsage, stderr);
  return kUsageError;
} catch (const UsageError& error) {
  std::fprintf(stderr, "qavra-cloud: %s\n%s", error.what(), kUsage);
  return kUsageError;
} catch (const std::exception& error) {
  std::fprintf(stderr, "qavra-cloud: %s\n", error.what());
  return EXIT_FAILURE;
}
