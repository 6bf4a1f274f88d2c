#include "facade/facade_runtime_common.h"

#include "foundation/ownership.h"

namespace qavra::facade {

RuntimeState& g_runtime = immortal<RuntimeState>();

}  // namespace qavra::facade
