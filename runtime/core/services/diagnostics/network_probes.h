/// The two probes. Both block, and every outcome is a finding.
#pragma once

#include <qavra/error.h>

#include <string>

namespace qavra::diagnostics {

enum class QavraNetworkProbeType { kDns = 1, kHttp = 2 };
enum class QavraNetworkProbeStatus { kOk, kTimeout, kTransportFailed, kInvalidResponse, kSkipped };

/// The numbers are logged.
enum class ProbeError {
  kNone = 0,
  kBadInput = 1,
  kLookupFailed = 2,
  kNoIpv4Answer = 3,
  kTemporaryLookupFailure = 4,
  kHttpTransportFailed = 5,
  kHttpStatus = 6,
  kCancelled = 11,
  kOverBudget = 12,
};

struct QavraNetworkProbeResult {
  QavraNetworkProbeStatus status = QavraNetworkProbeStatus::kOk;
  ProbeError error_code = ProbeError::kNone;
  std::int64_t elapsed_ms = 0;
  int answer_count = 0;
  std::string resolved_ipv4;
  int http_status_code = 0;
};

/// A look-up that ends by its time-out, as a temporary failure if the name server has not answered by then.
QavraNetworkProbeResult qavra_network_probe_dns(const std::string& host, int32_t timeout_ms);

/// A GET through the public client, so that an installed mock handler answers it.
QavraNetworkProbeResult qavra_network_probe_http(const std::string& url, int32_t timeout_ms);

}  // namespace qavra::diagnostics
