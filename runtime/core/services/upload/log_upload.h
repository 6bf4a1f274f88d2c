#pragma once

#include <string>
#include <string_view>

namespace qavra::foundation::s3 {

/// The short id that names an upload: its object key without the parts that every key has. May be empty.
std::string normalize_log_id(std::string_view object_key);

}  // namespace qavra::foundation::s3
