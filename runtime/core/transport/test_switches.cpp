/*
 * Turns environment variables into test behaviour: a fixed word picks the fake connect mode, "1"
 * switches a yes-or-no fake on, and a number of milliseconds makes the calling thread sleep.
 * Nothing is remembered between calls here, so each call asks env_string or env_integer again.
 */
#include "transport/test_switches.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/environment.h"

namespace qavra::transport::test_switches {
namespace {

bool is_one(const char* name) { return env_string(name) == "1"; }

void sleep_as_told_by(const char* name) {
  // A missing value becomes 0 and, like a negative one, means no sleep. The cap keeps huge values
  // within 32 bits: 3000000000 is cut to 2147483647 ms, about 24.8 days.
  const std::int64_t ms = std::min<std::int64_t>(env_integer(name).value_or(0), INT32_MAX);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

FakeConnect fake_connect() {
  const std::string mode = env_string("QAVRA_AV_TRANSPORT_TEST_FAKE_CONNECT");
  if (mode == "1") return FakeConnect::kStayPending;
  if (mode == "connected") return FakeConnect::kConnected;
  if (mode == "return_server_error") return FakeConnect::kReturnServerError;
  if (mode == "callback_after_return_error") return FakeConnect::kCallbackAfterReturnError;
  if (mode == "callback_before_return_token_expired") return FakeConnect::kCallbackBeforeReturnTokenExpired;
  if (mode == "callback_parallel_token_expired") return FakeConnect::kCallbackParallelTokenExpired;
  // Any other text, such as "Connected" with a capital, leaves the fake off.
  return FakeConnect::kOff;
}

bool fake_service_start() { return is_one("QAVRA_AV_TRANSPORT_TEST_FAKE_SERVICE_START"); }
bool fake_service_stop_error() { return is_one("QAVRA_AV_TRANSPORT_TEST_FAKE_SERVICE_STOP_ERROR"); }
bool fake_disconnect() { return is_one("QAVRA_AV_TRANSPORT_TEST_FAKE_DISCONNECT"); }
bool disconnect_invalid_handle() { return is_one("QAVRA_AV_TRANSPORT_TEST_DISCONNECT_INVALID_HANDLE"); }

void apply_connect_delay() { sleep_as_told_by("QAVRA_AV_TRANSPORT_TEST_CONNECT_DELAY_MS"); }
void apply_disconnect_delay() { sleep_as_told_by("QAVRA_AV_TRANSPORT_TEST_DISCONNECT_DELAY_MS"); }

}  // namespace qavra::transport::test_switches
