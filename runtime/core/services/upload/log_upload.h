#pragma once

#include <string>
#include <string_view>

namespace qavra::foundation::s3 {

/// The short id that names an upload: its object key without the parts that every key has. May be empty.
std::string normalize_log_id(std::string_view object_key);

/// Removes from the temporary directory the packages that uploads of this user left when they were killed. Those of
/// uploads that are still under way, in any process, are left.
void remove_abandoned_packages();

}  // namespace qavra::foundation::s3
