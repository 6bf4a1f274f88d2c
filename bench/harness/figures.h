/// The results, and the targets that they are held to.
#pragma once

#include <map>
#include <string>

namespace qavra::bench {

using Figures = std::map<std::string, double>;

/// One row for each figure that was taken.
void print_table(const Figures& figures);

/// A flat object with every key. A figure that was not taken, or is not finite, is null.
std::string to_json(const Figures& figures);

}  // namespace qavra::bench
