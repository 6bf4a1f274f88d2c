#include "foundation/environment.h"

#include <cstdlib>

#include "foundation/text.h"

namespace qavra {

std::string env_string(const char* name) { return or_empty(std::getenv(name)); }

std::optional<std::int64_t> env_integer(const char* name) {
  return parse_integer<std::int64_t>(or_empty(std::getenv(name)));
}

bool env_switch(const char* name) {
  const std::string_view value = or_empty(std::getenv(name));
  return !(value.empty() || value == "0" || value == "false" || value == "FALSE");
}

}  // namespace qavra
