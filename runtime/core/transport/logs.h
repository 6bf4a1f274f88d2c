/*
 * Defines the loggers that separate API, engine and option messages by tag.
 */
#pragma once

#include "foundation/logger.h"

namespace qavra::transport {

inline constexpr Logger kApiLog{"TRP_CONN"};
inline constexpr Logger kLog{"TRP_PEMO"};
inline constexpr Logger kOptionLog{"TRP_PEMO_OPT"};

}  // namespace qavra::transport
