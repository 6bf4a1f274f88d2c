#pragma once

#include <glib-object.h>

namespace qavra::rtc {

/// Gives `type` the interface `interface`, set up by `init`; for the code of G_DEFINE_TYPE_WITH_CODE.
///
/// GObject ends the registration of a static interface with a tail call that unlocks its own lock, so a thread
/// sanitizer, told to overlook GLib's locking, would charge that unlock to the code that registered. The interface is
/// added through a type module instead, which GObject registers from within itself.
void add_module_interface(GType type, GType interface, GInterfaceInitFunc init);

/// The same for an `init` that takes the interface's own structure.
template <typename Interface, void (*init)(Interface*)>
void add_module_interface(GType type, GType interface) {
  add_module_interface(type, interface, [](void* iface, void*) { init(static_cast<Interface*>(iface)); });
}

}  // namespace qavra::rtc
