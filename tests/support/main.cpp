#include <gmock/gmock.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // No test may reach beyond this machine, or depend on the developer's own settings.
  setenv("QXRTC_BIND_ADDRESS", "127.0.0.1", 1);
  setenv("PULSE_SERVER", "unix:/nonexistent", 1);
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "DISPLAY", "QAVRA_CA_FILE",
        "QAVRA_CAMERA", "QAVRA_CODEC_DEVICE", "QAVRA_NETWORK_DIAGNOSTICS", "PULSE_SINK", "PULSE_SOURCE"}) {
    unsetenv(name);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
