#include "services/diagnostics/network_probes.h"

#include <netdb.h>
#include <qavra/http.h>

#include <chrono>

#include "foundation/clock.h"
#include "foundation/resolver.h"
#include "services/http/authority.h"
#include "services/http/qavra_http_internal.h"

namespace qavra::diagnostics {
namespace {

namespace http = foundation::http;
using Status = QavraNetworkProbeStatus;

QavraNetworkProbeResult read_answers(const std::vector<ResolvedAddress>& answers) {
  QavraNetworkProbeResult result;
  for (const ResolvedAddress& answer : answers) {
    if (answer.family() == AF_INET && ++result.answer_count == 1) result.resolved_ipv4 = answer.text();
  }
  if (result.answer_count == 0) return {Status::kInvalidResponse, ProbeError::kNoIpv4Answer};
  return result;
}

QavraNetworkProbeResult resolve(const std::string& host, int32_t timeout_ms) {
  if (host.empty()) return {Status::kInvalidResponse, ProbeError::kBadInput};
  // The system's resolver would wait as long as its configuration says, a minute or more.
  const Resolution answers =
      resolve_host(host, AF_UNSPEC, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));

  if (answers.error == EAI_AGAIN) return {Status::kTimeout, ProbeError::kTemporaryLookupFailure};
  if (answers.error || answers.addresses.empty()) return {Status::kTransportFailed, ProbeError::kLookupFailed};
  return read_answers(answers.addresses);
}

QavraNetworkProbeResult get(const std::string& url, int32_t timeout_ms) {
  const std::string scheme = url.substr(0, url.find("://"));
  const std::string authority = http::trim_scheme_and_path(url);
  if ((scheme != "http" && scheme != "https") || scheme == url || authority.empty())
    return {Status::kInvalidResponse, ProbeError::kBadInput};

  const http::Authority server = http::parse_authority(authority).value_or(http::Authority{authority});
  const std::string target = url.substr((scheme + "://" + authority).size());
  const std::string path = target.empty() ? "/" : target.substr(0, target.find('?'));
  const QavraHttpRequest request{
      .scheme = scheme.c_str(),
      .host = server.host.c_str(),
      .port = static_cast<uint32_t>(server.port),
      .path = path.c_str(),
      .connect_timeout_ms = timeout_ms,
      .read_timeout_ms = timeout_ms,
      .write_timeout_ms = timeout_ms,
  };
  QavraHttpResponse response{};
  // The probe's time-out is its whole budget, and a mock handler still answers in place of the network.
  const QavraError error = http::request_within(&request, QAVRA_HTTP_METHOD_GET, &response, timeout_ms);

  QavraNetworkProbeResult result;
  if (error) {
    result = {Status::kTransportFailed, ProbeError::kHttpTransportFailed};
  } else if (response.status < 200 || response.status >= 400) {
    result = {Status::kInvalidResponse, ProbeError::kHttpStatus};
  }
  result.http_status_code = response.status;
  qavra_http_response_dispose(&response);
  return result;
}

template <typename Probe>
QavraNetworkProbeResult timed(Probe probe) {
  const std::uint64_t start_ms = runtime_monotonic_time_ms();
  QavraNetworkProbeResult result = probe();
  result.elapsed_ms = static_cast<std::int64_t>(runtime_monotonic_time_ms() - start_ms);
  return result;
}

}  // namespace

QavraNetworkProbeResult qavra_network_probe_dns(const std::string& host, int32_t timeout_ms) {
  return timed([&] { return resolve(host, timeout_ms); });
}

QavraNetworkProbeResult qavra_network_probe_http(const std::string& url, int32_t timeout_ms) {
  return timed([&] { return get(url, timeout_ms); });
}

}  // namespace qavra::diagnostics
