#pragma once

#include <qavra/runtime.h>

namespace qavra {

extern const QavraBuildInfo kBuildInfo;

/// The CMake build type in lower case, such as "release".
extern const char kBuildType[];

}  // namespace qavra
