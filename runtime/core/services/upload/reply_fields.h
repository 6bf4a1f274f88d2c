/// Picks single values out of a service's reply, at whatever depth they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qavra::foundation::s3 {

/// The first member of that name, decoded. Nothing if there is none, or its value is not a well-formed string.
std::optional<std::string> parse_json_string_field(std::string_view json, std::string_view name);

/// The text inside the first element of that name.
std::optional<std::string> parse_xml_tag(std::string_view xml, std::string_view tag);

}  // namespace qavra::foundation::s3
