#include "services/upload/multipart_upload.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "build_settings.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "foundation/file.h"
#include "foundation/ownership.h"
#include "foundation/text.h"
#include "services/http/authority.h"
#include "services/http/qavra_http_internal.h"
#include "services/upload/reply_fields.h"
#include "services/upload/sigv4.h"

namespace qavra::foundation::s3 {
namespace {

constexpr std::int64_t kDefaultPartSize = 2 << 20;
constexpr std::int64_t kMaxPartSize = 1 << 30;

struct UploadResult {
  QavraError status = QAVRA_ERROR_OK;
  int32_t http_status = 0;
  bool token_expired = false;
  std::string body;
  std::string etag;

  QavraError error() const { return token_expired ? QAVRA_ERROR_UPLOAD_TOKEN_EXPIRED : status; }
};

std::size_t part_size() {
  constexpr char kVariable[] = "QAVRA_UPLOAD_PART_BYTES";
  if (env_string(kVariable).empty()) return kDefaultPartSize;
  if (const auto size = env_integer(kVariable); size && *size > 0 && *size <= kMaxPartSize) return *size;
  kUploadLog.warn("step stage=part_size invalid env=%s fallback=%lld", kVariable, ll{kDefaultPartSize});
  return kDefaultPartSize;
}

std::string build_s3_host(std::string_view endpoint, const std::string& bucket) {
  const std::string host = http::server_of_url(endpoint);
  return host.empty() ? "" : ascii_lower(bucket + '.' + host);
}

std::string build_object_file_name() {
  const std::int64_t now_ms = wall_time_ms();
  return "qa-vra/" + format_time("%H-%M-%S", local_time(now_ms / 1000)) +
         string_printf("-%03d.zip", static_cast<int>(now_ms % 1000));
}

std::string build_object_key(std::string_view root_path) {
  while (root_path.starts_with('/')) root_path.remove_prefix(1);
  while (root_path.ends_with('/')) root_path.remove_suffix(1);
  return '/' + std::string(root_path) + (root_path.empty() ? "" : "/") + build_object_file_name();
}

int expected_success_status_code(QavraHttpMethod method) { return method == QAVRA_HTTP_METHOD_DELETE ? 204 : 200; }

bool says_token_expired(const http::InternalHttpResponse& response) {
  if (response.status != 401 && response.status != 403) return false;
  constexpr const char* kWords[] = {"expired", "security token", "signature", "invalidtoken"};
  const std::string body = ascii_lower(response.body);
  return body.empty() ||
         std::ranges::any_of(kWords, [&](const char* word) { return body.find(word) != std::string::npos; });
}

std::string unquoted_etag(const http::Headers& headers) {
  const auto header =
      std::ranges::find_if(headers, [](const auto& field) { return ascii_lower(field.first) == "etag"; });
  if (header == headers.end()) return "";
  const std::string& etag = header->second;
  return etag.size() >= 2 && etag.starts_with('"') && etag.ends_with('"') ? etag.substr(1, etag.size() - 2) : etag;
}

/// One object on its way: initiate, the parts, then complete or abort.
class MultipartUpload {
 public:
  MultipartUpload(const UploadToken& token, http::Authority server, const std::string& region)
      : credentials_{token.access_key_id, token.access_key_secret, token.security_token, region},
        server_(std::move(server)),
        key_(build_object_key(token.root_path)),
        path_(percent_encode_path(key_)) {}

  const std::string& key() const { return key_; }

  QavraError run(File& file) {
    if (const QavraError error = initiate()) return error;
    ScopeExit abort([this] { exception_barrier([this] { abort_multipart_upload(); }); });
    if (const QavraError error = upload_parts(file)) return error;
    if (const QavraError error = complete_multipart_upload()) return error;
    abort.dismiss();
    return QAVRA_ERROR_OK;
  }

 private:
  QavraError initiate() {
    kUploadLog.info("step stage=initiate_multipart host=%s uri=%s", server_.host.c_str(), key_.c_str());
    const UploadResult result = do_https_request(QAVRA_HTTP_METHOD_POST, "uploads=", "application/xml", "");
    if (result.status) return result.error();
    upload_id_ = parse_xml_tag(result.body, "UploadId").value_or("");
    return upload_id_.empty() ? QAVRA_ERROR_S3_UPLOAD_FAILED : QAVRA_ERROR_OK;
  }

  QavraError upload_parts(File& file) {
    std::string buffer(part_size(), '\0');
    ssize_t size;
    while ((size = file.read(buffer.data(), buffer.size())) > 0) {
      const std::string_view part(buffer.data(), size);
      const int number = static_cast<int>(etags_.size()) + 1;
      kUploadLog.info("step stage=upload_part part=%d bytes=%d", number, static_cast<int>(size));
      const std::string query = to_query_string({{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}});
      const UploadResult result = do_https_request(QAVRA_HTTP_METHOD_PUT, query, "application/zip", part);
      if (result.status) return result.error();
      etags_.push_back(result.etag.empty() ? sha256_hex(part) : result.etag);
    }
    return size < 0 || etags_.empty() ? QAVRA_ERROR_FILE_READ_FAILED : QAVRA_ERROR_OK;
  }

  QavraError complete_multipart_upload() {
    kUploadLog.info("step stage=complete_multipart parts=%d", static_cast<int>(etags_.size()));
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags_.size(); ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";

    const UploadResult result =
        do_https_request(QAVRA_HTTP_METHOD_POST, to_query_string({{"uploadId", upload_id_}}), "application/xml", xml);
    if (result.status) return result.error();
    // A store sends its 200 before it has joined the parts, and puts a failure in the body.
    const bool failed =
        result.body.find("<Error>") != std::string::npos || result.body.find("<Error ") != std::string::npos;
    return failed ? QAVRA_ERROR_S3_UPLOAD_FAILED : QAVRA_ERROR_OK;
  }

  void abort_multipart_upload() {
    const UploadResult result =
        do_https_request(QAVRA_HTTP_METHOD_DELETE, to_query_string({{"uploadId", upload_id_}}), nullptr, "");
    if (result.status)
      kUploadLog.error("failed stage=abort_multipart status=%d http_status=%d", result.status, result.http_status);
  }

  /// The Host header as the client sends it, which is what the signature has to cover.
  std::string host_header() const {
    return server_.port == 0 || server_.port == http::kHttpsPort ? server_.host
                                                                 : server_.host + ':' + std::to_string(server_.port);
  }

  UploadResult do_https_request(QavraHttpMethod method, const std::string& query, const char* content_type,
                                std::string_view body) const {
    // Signed as it is sent: a server checks the signature over the path it received.
    auto headers = build_sigv4_headers(credentials_, {http::method_name(method), host_header(), path_, query, body},
                                       std::time(nullptr));
    if (content_type) headers["Content-Type"] = content_type;
    const http::InternalHttpRequest request{"https",
                                            server_.host,
                                            server_.port,
                                            path_,
                                            query,
                                            {headers.begin(), headers.end()},
                                            std::string(body),
                                            kUploadTimeoutMs,
                                            kUploadTimeoutMs,
                                            kUploadTimeoutMs,
                                            kUploadTimeoutMs};

    http::InternalHttpResponse response;
    if (const QavraError error = http::internal_http_request(request, method, &response)) return {.status = error};
    return {
        .status =
            response.status == expected_success_status_code(method) ? QAVRA_ERROR_OK : QAVRA_ERROR_S3_UPLOAD_FAILED,
        .http_status = response.status,
        .token_expired = says_token_expired(response),
        .body = std::move(response.body),
        .etag = unquoted_etag(response.headers),
    };
  }

  const SigningCredentials credentials_;
  const http::Authority server_;
  const std::string key_;
  const std::string path_;  ///< The key as it goes out.
  std::string upload_id_;
  std::vector<std::string> etags_;
};

}  // namespace

bool UploadToken::is_complete() const {
  return !endpoint.empty() && !bucket.empty() && !root_path.empty() && !access_key_id.empty() &&
         !access_key_secret.empty() && !security_token.empty();
}

QavraError upload_zip_with_token(const std::string& zip_path, const UploadToken& token, std::string& out_object_key) {
  if (zip_path.empty() || !token.is_complete()) return QAVRA_ERROR_INVALID_ARGUMENT;
  File file = File::open_for_reading(zip_path);
  // Something other than a regular file is there, which cannot be read as one.
  if (!file) return errno == EINVAL ? QAVRA_ERROR_FILE_READ_FAILED : QAVRA_ERROR_FILE_OPEN_FAILED;

  const auto server = http::parse_authority(build_s3_host(token.endpoint, token.bucket));
  const std::string region = token.region_id.empty() ? parse_region_from_endpoint(token.endpoint) : token.region_id;
  if (!server || region.empty()) return QAVRA_ERROR_INVALID_ARGUMENT;

  MultipartUpload upload(token, *server, region);
  if (const QavraError error = upload.run(file)) return error;
  out_object_key = upload.key();
  return QAVRA_ERROR_OK;
}

std::string parse_region_from_endpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "oss-";
  const std::string domain = std::string(".") + build_settings::kStorageDomain;
  std::string host = http::parse_authority(http::server_of_url(endpoint)).value_or(http::Authority{}).host;
  if (!host.ends_with(domain)) return "";

  host.resize(host.size() - domain.size());
  const std::string label = host.substr(host.rfind('.') + 1);
  const bool regional = label.starts_with(kPrefix) &&
                        label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  return regional ? label.substr(kPrefix.size()) : "";
}

}  // namespace qavra::foundation::s3
