/*
 * Adds an interface to a GObject type through a GTypeModule that has nothing to load or unload.
 */
#include "common/type_module.h"

G_DECLARE_FINAL_TYPE(QavraTypes, qavra_types, QAVRA, TYPES, GTypeModule)
struct _QavraTypes {
  GTypeModule parent;
};

G_DEFINE_TYPE(QavraTypes, qavra_types, G_TYPE_TYPE_MODULE)

static void qavra_types_init(QavraTypes*) {}

static void qavra_types_class_init(QavraTypesClass* type) {
  G_TYPE_MODULE_CLASS(type)->load = [](GTypeModule*) -> gboolean { return TRUE; };
  G_TYPE_MODULE_CLASS(type)->unload = [](GTypeModule*) {};
}

namespace qavra::rtc {

void add_module_interface(GType type, GType interface, GInterfaceInitFunc init) {
  // Held for good: a type module must outlive the types it serves.
  GTypeModule* const module = G_TYPE_MODULE(g_object_new(qavra_types_get_type(), nullptr));
  // Calls load, which must return TRUE for this to succeed. Nothing here calls unuse, so the use
  // count stays above zero and the module is not unloaded.
  g_type_module_use(module);
  // May live on the stack, as GObject copies it.
  const GInterfaceInfo info{init, nullptr, nullptr};
  g_type_module_add_interface(module, type, interface, &info);
}

}  // namespace qavra::rtc
