#pragma once

#include <cjson/cJSON.h>

#include <optional>
#include <string_view>

#include "foundation/ownership.h"

/// Reading JSON from the connection service. Each reader accepts a null or non-object `object`.
namespace qavra::engine {

using Json = Owned<cJSON, cJSON_Delete>;

inline Json parse_json(std::string_view text) { return Json(cJSON_ParseWithLength(text.data(), text.size())); }

inline const cJSON* member(const cJSON* object, const char* name) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

/// Null unless the member is text.
inline const char* text_member(const cJSON* object, const char* name) {
  return cJSON_GetStringValue(member(object, name));
}

/// Saturates at the limits of int.
inline std::optional<int> int_member(const cJSON* object, const char* name) {
  const cJSON* const number = member(object, name);
  return cJSON_IsNumber(number) ? std::optional(number->valueint) : std::nullopt;
}

}  // namespace qavra::engine
