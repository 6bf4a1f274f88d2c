// Stands for libqavra.so: a shared library with the loader inside.

#include "engine/qxtrp/qxtrp_loader.h"

extern "C" QXRTC_API void load_sibling(std::string* status) {
  qavra::engine::qxtrp_loader_init(nullptr);
  *status = qavra::engine::qxtrp_loader_get_error();
}
