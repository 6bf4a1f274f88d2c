/// Stores one file in S3-compatible object storage.
#pragma once

#include <qavra/error.h>

#include <string>
#include <string_view>

#include "foundation/logger.h"

namespace qavra::foundation::s3 {

inline constexpr Logger kUploadLog{"logging_upload"};

/// Each of the connect, read and write time-outs of every request that an upload makes, and its whole budget.
inline constexpr int32_t kUploadTimeoutMs = 15000;

/// Where one upload goes, and the credentials for it. None of it is logged but the host.
struct UploadToken {
  std::string endpoint;
  std::string bucket;
  std::string root_path;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string region_id;  ///< May be empty if the endpoint names the region.

  bool is_complete() const;
};

/// Blocks until the object is stored, and only then writes its key. Any failure aborts the upload.
/// Errors: INVALID_ARGUMENT, FILE_OPEN_FAILED, FILE_READ_FAILED, S3_UPLOAD_FAILED, UPLOAD_TOKEN_EXPIRED, and those of
/// the HTTP client.
QavraError upload_zip_with_token(const std::string& zip_path, const UploadToken& token, std::string& out_object_key);

/// REGION of a host "[...].oss-REGION.<storage domain>"; else empty.
std::string parse_region_from_endpoint(std::string_view endpoint);

}  // namespace qavra::foundation::s3
