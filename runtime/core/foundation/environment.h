/// Environment variables. Each call reads the variable anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qavra {

/// Empty when the variable is unset.
std::string env_string(const char* name);

/// The variable's value if the whole of it is a decimal number.
std::optional<std::int64_t> env_integer(const char* name);

/// A switch is on unless it is unset, empty, "0", "false" or "FALSE".
bool env_switch(const char* name);

/// Whether pipelines and devices log each frame.
inline bool media_trace_enabled() { return env_switch("QAVRA_AV_MEDIA_TRACE"); }

}  // namespace qavra
