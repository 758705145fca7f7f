// SPDX-License-Identifier: MIT
// Caja (MATE) loads this module from its extension folder and asks its menu
// provider for the items of each context menu.
#include "fernlock_menu.h"

#include <gmodule.h>
#include <libcaja-extension/caja-menu-provider.h>

namespace {

// Static because caja_module_list_types hands out its address; it stays invalid until
// caja_module_initialize registers the type.
GType provider_type = G_TYPE_INVALID;

// The null for a foreign object makes local_regular_file return an empty path, so no item is
// offered. Otherwise selected_file frees the string.
char* uri_of(gpointer file_info)
{
    return CAJA_IS_FILE_INFO(file_info) ? caja_file_info_get_uri(CAJA_FILE_INFO(file_info)) : nullptr;
}

GFileType type_of(gpointer file_info)
{
    return CAJA_IS_FILE_INFO(file_info) ? caja_file_info_get_file_type(CAJA_FILE_INFO(file_info)) : G_FILE_TYPE_UNKNOWN;
}

// A null list is an empty one in GLib, so an unsuitable selection simply adds nothing to the menu.
GList* file_items(CajaMenuProvider*, GtkWidget*, GList* files)
{
    const std::string path = fernlock_menu::selected_file(files, uri_of, type_of);
    if (path.empty())
        return nullptr;
    CajaMenuItem* item =
        caja_menu_item_new(fernlock_menu::kName, fernlock_menu::kLabel, fernlock_menu::kTip, fernlock_menu::kIcon);
    // The signal connection keeps its own copy of the path, freed with the closure, so the local
    // string may go when this returns.
    fernlock_menu::start_fernseal_on_activate(G_OBJECT(item), path);
    return g_list_append(nullptr, item);
}

void init_menu_provider(gpointer iface, gpointer)
{
    // The background menu, for the folder shown, offers nothing.
    static_cast<CajaMenuProviderIface*>(iface)->get_file_items = file_items;
}

constexpr GInterfaceInfo kMenuProviderInfo = {
    .interface_init = init_menu_provider,
    .interface_finalize = nullptr,
    .interface_data = nullptr,
};

} // namespace

G_MODULE_EXPORT void caja_module_initialize(GTypeModule* module)
{
    // Registration comes first, as the interface is attached to the type it yields.
    provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "FernlockCajaProvider",
                                                &fernlock_menu::kProviderInfo, GTypeFlags(0));
    g_type_module_add_interface(module, provider_type, CAJA_TYPE_MENU_PROVIDER, &kMenuProviderInfo);
}

G_MODULE_EXPORT void caja_module_shutdown() {}

// Valid only after initialization; the caller gets a one-element array that is the static variable
// itself, not a copy.
G_MODULE_EXPORT void caja_module_list_types(const GType** types, int* num_types)
{
    *types = &provider_type;
    *num_types = 1;
}
