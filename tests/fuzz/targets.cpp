// The entry points that libFuzzer, or replay.cpp in its place, calls. "--target=NAME" must be the first argument.
#include "fuzz/targets.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qavra::fuzz {
namespace {

using Target = std::vector<void (*)(Input)>;

/// Small readers of a kind share a target. Each target has a folder of its name in corpus/, which is how CTest and
/// scripts/fuzz know of it.
const std::map<std::string, Target> kTargets{
    {"channel_message", {channel_message, channel_open}},
    {"connect_string", {connect_string}},
    {"http_response", {http_response, service_reply}},
    {"nal_units", {nal_units}},
    {"peer", {peer}},
    {"sdp", {sdp, engine_candidate}},
    {"signal_message", {signal_message}},
    {"upload_reply", {upload_reply}},
    {"url", {http_url, ice_url}},
};

const Target* g_target = nullptr;

}  // namespace

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, condition);
  std::abort();
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (const auto& [name, target] : kTargets) {
    if (*argc > 1 && (*argv)[1] == "--target=" + name) g_target = &target;
  }
  if (g_target) return 0;
  std::fprintf(stderr, "Usage: %s --target=NAME [input...]\nTargets:\n", (*argv)[0]);
  for (const auto& [name, target] : kTargets) std::fprintf(stderr, "  %s\n", name.c_str());
  std::exit(EXIT_FAILURE);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto check : *g_target) check({data, size});
  return 0;
}

}  // namespace qavra::fuzz
