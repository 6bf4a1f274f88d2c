// qxrtc_echo_device ADDRESS TOKEN DEVICE answers calls and sends every message back. When its standard input ends it
// exits with everything still running.
#include <cstdio>
#include <cstdlib>

#include "qxrtc/peer.h"

int main(int argc, char** argv) {
  if (argc != 4) return EXIT_FAILURE;
  const auto print_event = [](int32_t event) {
    std::printf("event %d\n", event);
    std::fflush(stdout);
  };
  const qavra::test::Answerer answerer({argv[1], argv[2]}, argv[3], {.echo = true, .on_event = print_event});
  while (std::getchar() != EOF) continue;
  std::exit(EXIT_SUCCESS);
}
