/*
 * Passes the application's statistics calls to the one process-wide Statistics object, with an id
 * that says which record they belong to. Events and elapsed times are first written out as text
 * entries; distribution values go in as numbers. The last function stands apart: it parses a list
 * of server events and gives them to a callback.
 */
#include <string>

#include "api/boundary.h"
#include "base/immortal.h"
#include "base/statistics.h"
#include "wire/signal_message.h"

using namespace qavra::rtc;
using std::to_string;

namespace {

template <typename Body>
void with_statistics(const char* id, Body&& body) noexcept {
  // These functions return nothing, so a NULL id and an exception both end quietly here, the
  // exception with a log line.
  if (id) exception_barrier([&] { body(immortal<Statistics>()); });
}

}  // namespace

void webrtc_qavra_create_conn_stat(const char* id, const char* local_name, const char* remote_name) {
  with_statistics(id, [&](Statistics& statistics) {
    statistics.create(id, std::string("local=") + or_empty(local_name) + " remote=" + or_empty(remote_name));
  });
}

void webrtc_qavra_destroy_conn_stat(const char* id) {
  with_statistics(id, [&](Statistics& statistics) { statistics.destroy(id); });
}

void webrtc_qavra_conn_stat_report_and_reset(const char* id) {
  with_statistics(id, [&](Statistics& statistics) { statistics.report_and_reset(id); });
}

void webrtc_qavra_conn_stat_set_report_url(const char* id, const char* url) {
  with_statistics(
      id, [&](Statistics& statistics) { statistics.add_entry(id, std::string("report_url=") + or_empty(url)); });
}

void webrtc_qavra_add_app_event_stat(const char* id, int32_t code, const char* text) {
  with_statistics(id, [&](Statistics& statistics) {
    // Code 7 with the text "start" becomes "app_event=7 start".
    statistics.add_entry(id, "app_event=" + to_string(code) + ' ' + or_empty(text));
  });
}

void webrtc_qavra_add_app_elaps_stat(const char* id, int32_t code, int64_t elapsed_ms) {
  with_statistics(id, [&](Statistics& statistics) {
    statistics.add_entry(id, "app_elapsed=" + to_string(code) + " ms=" + to_string(elapsed_ms));
  });
}

void webrtc_qavra_add_device_event_stat(const char* id, int32_t code, int64_t time, const char* text) {
  with_statistics(id, [&](Statistics& statistics) {
    statistics.add_entry(id, "device_event=" + to_string(code) + " time=" + to_string(time) + ' ' + or_empty(text));
  });
}

void webrtc_qavra_add_app_distribution_stat(const char* id, int32_t code, int64_t value) {
  with_statistics(id, [&](Statistics& statistics) { statistics.add_sample(id, code, value); });
}

void webrtc_qavra_reset_app_distribution_stat(const char* id, int32_t code) {
  with_statistics(id, [&](Statistics& statistics) { statistics.reset_samples(id, code); });
}

int32_t webrtc_qavra_signal_events_list(const char* events, webrtc_server_event_callback callback, void* context) {
  return exception_barrier([&]() -> int32_t {
    const auto parsed = parse_server_events(or_empty(events));
    // The whole list is parsed before the first call, so one that fails to parse gives an error
    // and no events.
    if (!parsed || !callback) return WEBRTC_ERROR_INVALID_ARGUMENT;
    for (const ServerEvent& event : *parsed) {
      // `record` and its text last only for this call, so the callback must copy what it wants to
      // keep. NULL data means that the event had none.
      const webrtc_server_event record{event.type, event.timestamp, event.data ? event.data->c_str() : nullptr};
      callback(context, &record);
    }
    return WEBRTC_OK;
  });
}
