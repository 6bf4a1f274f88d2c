/*
 * Finds the WebRTC library at run time and fills the function table through which the plug-in
 * calls it. qxtrp_loader_init tries the candidate paths in turn, resolves the symbols into a local
 * table and publishes that only when it is complete. One mutex covers the load and its status
 * text, but not calls through the table, which must wait until a load has succeeded.
 */
#include "engine/qxtrp/qxtrp_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "engine/qxtrp/qxtrp_log.h"
#include "engine/text.h"
#include "foundation/ownership.h"

namespace qavra::engine {

// All null until then. Its address also tells own_directory which module this code is in.
WebrtcFunctions g_webrtc_funcs{};

namespace {

constexpr char kLibraryName[] = "libqxrtc.so";

struct Loader {
  std::mutex mutex;  // Guards the fields below and the writing of the function table.
  bool loaded = false;
  std::string status;
};

/// The directory that this code was loaded from, or nothing. The name that dladdr gives will not do: it may be relative
/// to a working directory that has changed since.
std::filesystem::path own_directory() {
  Dl_info info{};
  link_map* object = nullptr;
  if (!dladdr1(&g_webrtc_funcs, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP)) return {};
  if (*object->l_name == '\0') {  // Linked into the program itself.
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
  }
  // Starts empty, so that a failed dlinfo yields an empty path, which open_library passes over.
  char origin[PATH_MAX] = "";
  dlinfo(object, RTLD_DI_ORIGIN, origin);
  return origin;
}

void* open_library(const char* path, std::string& status) {
  const auto directory = own_directory();
  // A relative directory is dropped, because dlopen would look it up from the working directory.
  const std::string sibling = directory.is_absolute() ? (directory / kLibraryName).string() : "";
  for (const char* candidate : {or_else(path, ""), sibling.c_str(), kLibraryName}) {
    if (*candidate == '\0') continue;
    // RTLD_NOW makes a missing dependency fail here, where the next candidate can be tried, and
    // not at some later call. RTLD_LOCAL keeps the library's symbols out of other modules'
    // lookups.
    if (void* library = dlopen(candidate, RTLD_NOW | RTLD_LOCAL)) {
      status = std::string("Loaded: ") + candidate;
      qxtrp_log(kPluginDetail, "[DEBUG] Successfully loaded: %s\n", candidate);
      return library;
    }
    // Read once and kept, because dlerror clears its message when read.
    const char* const error = dlerror();
    qxtrp_log(kPluginDetail, "[DEBUG] Failed to load %s: %s\n", candidate, or_else(error, "unknown"));
    // Each failure overwrites the last, so the status ends up describing the final candidate.
    status = std::string("Failed to load library: ") + or_else(error, "unknown error");
  }
  return nullptr;
}

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function) qxtrp_log(kPluginError, "Failed to load function: %s", name);
  return function != nullptr;
}

bool resolve_all(void* library, WebrtcFunctions& functions) {
// The name serves as both the symbol to look up and the field to fill. The first one missing ends
// the search.
#define QXTRP_RESOLVE(name) \
  if (!resolve(library, #name, functions.name)) return false;
  QXTRP_WEBRTC_FUNCTIONS(QXTRP_RESOLVE)
#undef QXTRP_RESOLVE
  return true;
}

}  // namespace

int qxtrp_loader_init(const char* path) {
  qxtrp_log(kPluginDetail, "[DEBUG] qxtrp_loader_init called with path: %s\n", or_else(path, "(null)"));
  auto& loader = immortal<Loader>();
  const std::lock_guard lock(loader.mutex);
  if (loader.loaded) {
    qxtrp_log(kPluginDetail, "[DEBUG] Already loaded, returning 0\n");
    return 0;
  }
  void* const library = open_library(path, loader.status);
  WebrtcFunctions functions{};
  if (!library || !resolve_all(library, functions)) return -1;
  // Copied only when complete, so a failed load leaves no half-filled table behind.
  g_webrtc_funcs = functions;
  loader.loaded = true;
  return 0;
}

int qxtrp_loader_is_loaded() {
  auto& loader = immortal<Loader>();
  const std::lock_guard lock(loader.mutex);
  return loader.loaded ? 1 : 0;
}

std::string qxtrp_loader_get_error() {
  auto& loader = immortal<Loader>();
  const std::lock_guard lock(loader.mutex);
  // Returned as a copy, since a later load may rewrite the text once the lock is released.
  return loader.status;
}

}  // namespace qavra::engine
