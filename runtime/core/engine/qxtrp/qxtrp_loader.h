#pragma once

#include <qxrtc/qxrtc.h>

#include <string>

/// Every function of the sibling library, in the order they are resolved. All are required, called or not.
#define QXTRP_WEBRTC_FUNCTIONS(X)               \
  X(webrtc_init)                                \
  X(webrtc_uninit)                              \
  X(webrtc_c_api_version)                       \
  X(webrtc_time_ms)                             \
  X(webrtc_create_pc_factory)                   \
  X(webrtc_destroy_pc_factory)                  \
  X(webrtc_create_peer_connection)              \
  X(webrtc_destroy_peer_connection)             \
  X(webrtc_pc_stop_timer)                       \
  X(webrtc_create_offer)                        \
  X(webrtc_create_answer)                       \
  X(webrtc_set_local_sdp)                       \
  X(webrtc_set_remote_sdp)                      \
  X(webrtc_get_local_sdp)                       \
  X(webrtc_add_ice_candidate)                   \
  X(webrtc_get_connection_info)                 \
  X(webrtc_get_stats)                           \
  X(webrtc_set_server_ext_data)                 \
  X(webrtc_get_configuration)                   \
  X(webrtc_set_configuration)                   \
  X(webrtc_create_data_channel)                 \
  X(webrtc_dc_send)                             \
  X(webrtc_dc_get_label)                        \
  X(webrtc_dc_get_buffered_amount)              \
  X(webrtc_dc_close)                            \
  X(webrtc_dc_set_message_callback)             \
  X(webrtc_config_add_ice_server)               \
  X(webrtc_config_set_tcp_candidate_policy)     \
  X(webrtc_signal_init)                         \
  X(webrtc_signal_uninit)                       \
  X(webrtc_signal_listen)                       \
  X(webrtc_signal_call)                         \
  X(webrtc_signal_send_answer)                  \
  X(webrtc_signal_send_candidates)              \
  X(webrtc_signal_close)                        \
  X(webrtc_session_close)                       \
  X(webrtc_session_set_callback)                \
  X(webrtc_session_get_callid)                  \
  X(webrtc_session_report_p2p_link_success)     \
  X(webrtc_session_report_data_channel_created) \
  X(webrtc_signal_set_device_type)              \
  X(webrtc_create_rtc_thread)                   \
  X(webrtc_destroy_rtc_thread)                  \
  X(webrtc_get_internal_rtc_thread)             \
  X(webrtc_qavra_add_app_event_stat)            \
  X(webrtc_qavra_add_app_elaps_stat)            \
  X(webrtc_qavra_add_device_event_stat)         \
  X(webrtc_qavra_add_app_distribution_stat)     \
  X(webrtc_qavra_reset_app_distribution_stat)   \
  X(webrtc_qavra_create_conn_stat)              \
  X(webrtc_qavra_destroy_conn_stat)             \
  X(webrtc_qavra_conn_stat_report_and_reset)    \
  X(webrtc_qavra_conn_stat_set_report_url)      \
  X(webrtc_qavra_signal_events_list)            \
  X(webrtc_add_turn_server_ip)                  \
  X(webrtc_set_log_callback)                    \
  X(webrtc_remove_log_callback)                 \
  X(webrtc_signal_set_callback_type)            \
  X(webrtc_generate_enhanced_appid)             \
  X(webrtc_get_pc_log_id)

/// Opens the sibling WebRTC library at run time. It is never unloaded.
namespace qavra::engine {

struct WebrtcFunctions {
#define QXTRP_DECLARE(name) decltype(&::name) name;
  QXTRP_WEBRTC_FUNCTIONS(QXTRP_DECLARE)
#undef QXTRP_DECLARE
};

/// The plug-in's only way into the library. Written once, by a successful load.
extern WebrtcFunctions g_webrtc_funcs;

/// Tries `path` (which may be null), then libqxrtc.so beside this library, then that name on the system's library path;
/// never the working directory. Returns 0 when all functions are resolved, else -1.
int qxtrp_loader_init(const char* path);
int qxtrp_loader_is_loaded();
/// What the last search opened, or why it opened nothing.
std::string qxtrp_loader_get_error();

}  // namespace qavra::engine
