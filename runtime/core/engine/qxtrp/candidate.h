#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qavra::engine {

/// A remote ICE candidate, as the signalling service describes it.
struct RemoteCandidate {
  std::string candidate;
  std::string mid;
  int32_t line_index = -1;
};

/// Scans the JSON text for its three members; escapes are not read. A missing or over-long one keeps its default.
RemoteCandidate parse_candidate(std::string_view json);

}  // namespace qavra::engine
