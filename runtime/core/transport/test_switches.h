/// The QAVRA_AV_TRANSPORT_TEST_ variables, with which an application's tests can stage delays and failures that are
/// hard to get from a real network. docs/settings.md describes them.
#pragma once

namespace qavra::transport::test_switches {

enum class FakeConnect {
  kOff,
  kStayPending,
  kConnected,
  kReturnServerError,
  kCallbackAfterReturnError,
  kCallbackBeforeReturnTokenExpired,
  kCallbackParallelTokenExpired,
};

FakeConnect fake_connect();
bool fake_service_start();
bool fake_service_stop_error();
bool fake_disconnect();
bool disconnect_invalid_handle();

void apply_connect_delay();
void apply_disconnect_delay();

}  // namespace qavra::transport::test_switches
