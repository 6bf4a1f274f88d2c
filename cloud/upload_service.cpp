/*
 * Answers two POST routes with JSON: one names the base URL to use, the other hands out the
 * storage credentials as configured. Both refuse a body that is not a JSON object before they look
 * at anything else.
 */
#include "cloud/upload_service.h"

namespace qavra::cloud {
namespace {

using rtc::Json;

constexpr Refusal kNoStorage{50300, "no storage is configured"};

bool has_object_body(const Request& request) {
  const auto body = Json::parse(request.body);
  return body && body->view().is_object();
}

Outcome discover(const Request& request) {
  if (!has_object_body(request)) return kMalformedRequest;
  return Json::object().set("api", "https://" + request.authority);
}

Outcome issue_upload_token(const Request& request, const std::optional<Storage>& storage) {
  if (!has_object_body(request)) return kMalformedRequest;
  if (!storage) return kNoStorage;
  return Json::object()
      .set("endPoint", storage->endpoint)
      .set("bucket", storage->bucket)
      .set("rootPath", storage->root_path)
      .set("AccessKeyId", storage->access_key_id)
      .set("AccessKeySecret", storage->access_key_secret)
      .set("SecurityToken", storage->security_token)
      .set("region_id", storage->region);
}

}  // namespace

void add_upload_routes(const Config& config, HttpsServer& server) {
  server.on_post("/service", discover);
  // The handler holds a reference, so the config must outlive it.
  server.on_post("/app/user/oss/token-for-app-log",
                 [&config](const Request& request) { return issue_upload_token(request, config.storage); });
}

}  // namespace qavra::cloud
