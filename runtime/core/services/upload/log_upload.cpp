// qavra_logging_upload: export, discovery, token, upload, and the removal of what was uploaded.
#include "services/upload/log_upload.h"

#include <qavra/logging.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "build_settings.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/exception_barrier.h"
#include "foundation/file.h"
#include "foundation/ownership.h"
#include "foundation/text.h"
#include "services/archive/log_export.h"
#include "services/http/authority.h"
#include "services/http/qavra_http_internal.h"
#include "services/upload/multipart_upload.h"
#include "services/upload/reply_fields.h"

namespace qavra::foundation::s3 {
namespace {

namespace fs = std::filesystem;
namespace raw_dump = logging::raw_dump;

constexpr std::string_view kZipExtension = ".zip";

/// Two uploads at once would delete each other's dumps. Taken before the export's mutex.
constinit std::mutex g_upload_mutex;

// Used both to name packages and to recognise them. It is printed through data() with %s, so it
// must stay a null-terminated literal.
constexpr std::string_view kPackagePrefix = "qavra-upload-";

fs::path temporary_directory() {
  std::error_code error;
  // Fails when the configured directory does not exist, for example; the upload then falls back to
  // /tmp.
  const fs::path directory = fs::temp_directory_path(error);
  return error ? "/tmp" : directory;
}

/// The package is a full copy of the logs and dumps, so only this user may read it, from its first byte to its removal.
/// It is locked while the upload lives, so that a start of another process does not take it for one that was left.
QavraError create_package(std::string& path, File& package) {
  // At 1234567890123 ms the template is "qavra-upload-1234567890123-XXXXXX.zip". The suffix length
  // passed below is 4, for the ".zip" that follows the placeholders.
  path = temporary_directory() / string_printf("%s%lld-XXXXXX.zip", kPackagePrefix.data(), ll{wall_time_ms()});
  package = File::create_unique(path, kZipExtension.size(), 0600);
  return package ? QAVRA_ERROR_OK : QAVRA_ERROR_FILE_OPEN_FAILED;
}

void remove_package(const std::string& path, File& package) {
  // Still locked, so the name is still ours.
  if (package && unlink(path.c_str()) != 0) {
    // Logged only: a package that stays behind does not change the result of the upload.
    kUploadLog.error("failed stage=cleanup archive=%s error=%d", path.c_str(), errno);
  }
  (void)package.close();
}

/// A package as create_package() names it: the prefix, the time, a hyphen, six letters or digits, ".zip".
bool is_package_name(std::string_view name) {
  constexpr std::size_t kUniqueSize = 6;
  // The prefix ends in '-' and the extension starts with '.', so the two cannot overlap in a short
  // name, and both removals below stay in range.
  if (!name.starts_with(kPackagePrefix) || !name.ends_with(kZipExtension)) return false;
  name.remove_prefix(kPackagePrefix.size());
  name.remove_suffix(kZipExtension.size());
  const std::size_t hyphen = name.find('-');
  // "qavra-upload-1234567890123-a1B2c3.zip" leaves "1234567890123-a1B2c3": the hyphen is at 13,
  // and 13 + 1 + 6 equals the size of 20. A name without a time has its hyphen at 0 and fails.
  return hyphen != std::string_view::npos && hyphen > 0 && is_digits(name.substr(0, hyphen)) &&
         name.size() == hyphen + 1 + kUniqueSize &&
         std::ranges::all_of(name.substr(hyphen + 1), [](unsigned char c) { return std::isalnum(c); });
}

/// Posts to `host`, which may carry a port. A reply other than a 200 with a body gives `bad_reply`.
QavraError post_json_https(const char* stage, const std::string& host, const char* path, const char* body,
                           QavraError bad_reply, std::string& out_body) {
  // A host that does not parse is not rejected here. The default goes into the request, and the
  // client refuses an empty host as an invalid argument.
  const http::Authority server = http::parse_authority(host).value_or(http::Authority{});
  // Filled by position, so it must follow the member order of InternalHttpRequest. The last value
  // is the budget: the whole exchange gets one time-out, not the sum of three.
  const http::InternalHttpRequest request{"https",
                                          server.host,
                                          server.port,
                                          path,
                                          "",
                                          {{"content-type", "application/json"}},
                                          body,
                                          kUploadTimeoutMs,
                                          kUploadTimeoutMs,
                                          kUploadTimeoutMs,
                                          kUploadTimeoutMs};
  http::InternalHttpResponse response;
  if (const QavraError error = http::internal_http_request(request, QAVRA_HTTP_METHOD_POST, &response)) {
    kUploadLog.error("failed stage=%s status=%d transport_stage=%d detail=%d", stage, error, response.transport_stage,
                     response.transport_detail);
    return error;
  }
  // The client counts any HTTP status as a success, so the status has to be tested here. Even a
  // 204 gives `bad_reply`.
  if (response.status != 200 || response.body.empty()) {
    kUploadLog.error("failed stage=%s http_status=%d", stage, response.status);
    return bad_reply;
  }
  out_body = std::move(response.body);
  return QAVRA_ERROR_OK;
}

QavraError discover_api(std::string& out_api) {
  // The environment takes precedence over the built-in host.
  std::string host = env_string("QAVRA_DISCOVERY_HOST");
  if (host.empty()) host = build_settings::kDefaultDiscoveryHost;
  std::string reply;
  if (const QavraError error = post_json_https("endpoint_request", host, "/service", R"({"region":"","source":"app"})",
                                               QAVRA_ERROR_LOG_UPLOAD_ENDPOINT_RESPONSE_INVALID, reply)) {
    return error;
  }
  const auto api = parse_json_string_field(reply, "api");
  // Drops trailing slashes: in "api/v1//" the last other character is at 5, so 6 characters stay.
  // A value of slashes alone finds npos, which wraps to 0 when 1 is added, and so is reported as
  // empty.
  out_api = api ? api->substr(0, api->find_last_not_of('/') + 1) : "";
  if (out_api.empty()) {
    kUploadLog.error("failed stage=endpoint_parse %s", api ? "empty_api" : "missing_api");
    return QAVRA_ERROR_LOG_UPLOAD_ENDPOINT_RESPONSE_INVALID;
  }
  // Of what the service names, only the origin: a user, a password or a query would be secrets.
  kUploadLog.info("step stage=endpoint_resolved host=%s",
                  url_origin(out_api.find("://") == std::string::npos ? "https://" + out_api : out_api).c_str());
  return QAVRA_ERROR_OK;
}

QavraError request_upload_token(const std::string& api, UploadToken& out) {
  std::string reply;
  // Only the server part of `api` is used; a path in it is dropped in favour of the fixed one.
  if (const QavraError error =
          post_json_https("token_request", http::server_of_url(api), "/app/user/oss/token-for-app-log", "{}",
                          QAVRA_ERROR_LOG_UPLOAD_TOKEN_RESPONSE_INVALID, reply)) {
    return error;
  }
  // A missing field becomes an empty string, and is_complete() decides whether the token will do
  // without it.
  const auto field = [&](const char* name) { return parse_json_string_field(reply, name).value_or(""); };
  // Assigned by position, so the order must match the members of UploadToken. `out` is overwritten
  // even when the token turns out incomplete.
  out = {field("endPoint"),        field("bucket"),        field("rootPath"), field("AccessKeyId"),
         field("AccessKeySecret"), field("SecurityToken"), field("region_id")};
  if (out.is_complete()) return QAVRA_ERROR_OK;
  // Names no value from the reply, which may hold working credentials.
  kUploadLog.error("failed stage=token_parse missing_required_field");
  return QAVRA_ERROR_LOG_UPLOAD_TOKEN_RESPONSE_INVALID;
}

QavraError upload_archive(const std::string& archive, std::string& out_object_key) {
  kUploadLog.info("start stage=upload temp_zip=%s", archive.c_str());
  std::string api;
  UploadToken token;
  if (const QavraError error = discover_api(api)) return error;
  if (const QavraError error = request_upload_token(api, token)) return error;

  QavraError status = upload_zip_with_token(archive, token, out_object_key);
  // A token can run out while a large archive is on its way. One new token is requested from the
  // same API and the archive is sent again from the start; a second expiry is returned as the
  // error.
  if (status == QAVRA_ERROR_UPLOAD_TOKEN_EXPIRED) {
    kUploadLog.warn("step stage=upload token_expired retry=1");
    if (const QavraError error = request_upload_token(api, token)) return error;
    status = upload_zip_with_token(archive, token, out_object_key);
  }
  if (status) kUploadLog.error("failed stage=upload status=%d", status);
  return status;
}

QavraError write_log_id(const std::string& object_key, char* buffer, int32_t capacity) {
  const std::string id = normalize_log_id(object_key);
  if (id.empty()) {
    kUploadLog.error("failed stage=normalize raw_path=%s", object_key.c_str());
    return QAVRA_ERROR_LOG_UPLOAD_FAILED;
  }
  // The terminator needs a place too: an id of 10 characters fits a capacity of 11, not 10. The
  // cast relies on qavra_logging_upload() having refused capacities below 1. By now the archive is
  // uploaded, so a buffer that is too small loses the id but not the upload, and the dumps stay.
  if (id.size() >= static_cast<std::size_t>(capacity)) {
    kUploadLog.error("failed stage=write_log_id capacity=%d", capacity);
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  kUploadLog.info("done stage=upload log_id=%s", id.c_str());
  return QAVRA_ERROR_OK;
}

QavraError remove_uploaded_dumps(const raw_dump::UploadSnapshot& snapshot) {
  std::uint64_t count = 0, bytes = 0;
  if (const QavraError status = raw_dump::cleanup_uploaded_dirs(snapshot, count, bytes)) {
    kUploadLog.error("[logging_upload] failed stage=raw_dump_cleanup status=%d", status);
    return status;
  }
  // Reached only when the clean-up succeeded.
  raw_dump::prune_managed_dirs();
  kUploadLog.info("[downlink_raw_dump] upload_cleanup removed_dirs=%llu removed_bytes=%llu", ull{count}, ull{bytes});
  return QAVRA_ERROR_OK;
}

QavraError export_failed(const std::string& archive, QavraError status) {
  kUploadLog.error("[logging_upload] failed stage=export temp_zip=%s status=%d", archive.c_str(), status);
  return status;
}

// The order protects the dumps: they are removed last, after the upload succeeded and the caller
// has its id, so an earlier failure leaves them for another try.
QavraError upload_logs(char* log_id, int32_t capacity) {
  const std::lock_guard lock(g_upload_mutex);
  std::string archive;
  File package;
  if (const QavraError status = create_package(archive, package)) return export_failed(archive, status);
  // Set up once the package exists, so every later return removes it. Declared after the lock and
  // the file, it runs before either is released.
  const ScopeExit remove_archive([&] { remove_package(archive, package); });

  kUploadLog.info("[logging_upload] start stage=export temp_zip=%s", archive.c_str());
  // One snapshot serves both the export and the removal, which ties what is deleted to what was
  // packed.
  raw_dump::UploadSnapshot snapshot;
  if (const QavraError status = raw_dump::snapshot_for_upload(snapshot)) {
    kUploadLog.error("[logging_upload] failed stage=snapshot_raw_dump status=%d", status);
    return status;
  }
  if (const QavraError status = logging::internal::export_bundle(archive.c_str(), &snapshot, &package))
    return export_failed(archive, status);

  std::string object_key;
  if (const QavraError status = upload_archive(archive, object_key)) return status;
  if (const QavraError status = write_log_id(object_key, log_id, capacity)) return status;
  // A failure here is returned although the upload succeeded and `log_id` is already filled in.
  return remove_uploaded_dumps(snapshot);
}

/// Drops everything up to and including the first `marker`, if there is one.
bool skip_past(std::string_view& text, std::string_view marker) {
  // Without the marker the text stays whole, so the caller can try another one.
  const std::size_t at = text.find(marker);
  if (at != std::string_view::npos) text.remove_prefix(at + marker.size());
  return at != std::string_view::npos;
}

}  // namespace

void remove_abandoned_packages() {
  // Catches packages whose process ended before remove_package() could run. The directory is
  // shared with other programs, so the strict name test decides what may be considered.
  for (const fs::path& removed : remove_abandoned_in(temporary_directory(), is_package_name)) {
    kUploadLog.info("[logging_upload] step stage=startup_cleanup removed=%s", removed.c_str());
  }
}

std::string normalize_log_id(std::string_view id) {
  // The longest marker is tried first. "b/app-log/common/qa-vra/day/x.zip" gives "day/x",
  // "b/app-log/qa-vra/x.zip" gives "x", and "b/app-log/common/x.zip" gives "common/x". The markers
  // begin with a slash, so a key that starts with "app-log/" does not match at its start.
  if (!skip_past(id, "/app-log/common/qa-vra/")) {
    if (!skip_past(id, "/app-log/")) {
      // Keeps the last path component. Without a slash, rfind() gives npos, adding 1 wraps it to
      // 0, and the whole text stays. A key that ends in a slash becomes empty, which
      // write_log_id() reports as a failure.
      id.remove_prefix(id.rfind('/') + 1);
    } else if (id.starts_with("qa-vra/")) {
      skip_past(id, "/");
    }
  }
  if (id.ends_with(kZipExtension)) id.remove_suffix(kZipExtension.size());
  return std::string(id);
}

}  // namespace qavra::foundation::s3

QavraError qavra_logging_upload(char* log_id, int32_t capacity) {
  // Refused before anything is exported or sent.
  if (!log_id || capacity < 1) return QAVRA_ERROR_INVALID_ARGUMENT;
  // The barrier lies outside upload_logs(), so an exception it stops has first unwound through
  // that function, removing the package and releasing the mutex.
  return qavra::exception_barrier([&] { return qavra::foundation::s3::upload_logs(log_id, capacity); });
}
