// SPDX-License-Identifier: MIT
// Thunar (Xfce) loads this module from its extension folder and asks its
// menu provider for the items of each context menu.
#include "fernlock_menu.h"

#include <gmodule.h>
#include <gtk/gtk.h>
// Some of its headers declare functions without C linkage, so they are read
// as C; the GLib and GTK headers, which must be read as C++, come first.
extern "C" {
#include <thunarx/thunarx.h>
}

namespace {

GType provider_type = G_TYPE_INVALID;

char* uri_of(gpointer file_info)
{
    return THUNARX_IS_FILE_INFO(file_info) ? thunarx_file_info_get_uri(THUNARX_FILE_INFO(file_info)) : nullptr;
}

GFileType type_of(gpointer file_info)
{
    if (!THUNARX_IS_FILE_INFO(file_info))
        return G_FILE_TYPE_UNKNOWN;
    // Thunar's own record of the file, read with links followed.
    GFileInfo* info = thunarx_file_info_get_file_info(THUNARX_FILE_INFO(file_info));
    if (info == nullptr)
        return G_FILE_TYPE_UNKNOWN;
    const GFileType type = g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_STANDARD_TYPE)
                               ? g_file_info_get_file_type(info)
                               : G_FILE_TYPE_UNKNOWN;
    g_object_unref(info);
    return type;
}

GList* file_menu_items(ThunarxMenuProvider*, GtkWidget*, GList* files)
{
    const std::string path = fernlock_menu::selected_file(files, uri_of, type_of);
    if (path.empty())
        return nullptr;
    ThunarxMenuItem* item =
        thunarx_menu_item_new(fernlock_menu::kName, fernlock_menu::kLabel, fernlock_menu::kTip, fernlock_menu::kIcon);
    fernlock_menu::start_fernseal_on_activate(G_OBJECT(item), path);
    return g_list_append(nullptr, item);
}

void init_menu_provider(gpointer iface, gpointer)
{
    // The folder's own menu and the drop menu offer nothing.
    static_cast<ThunarxMenuProviderIface*>(iface)->get_file_menu_items = file_menu_items;
}

constexpr GInterfaceInfo kMenuProviderInfo = {
    .interface_init = init_menu_provider,
    .interface_finalize = nullptr,
    .interface_data = nullptr,
};

} // namespace

// Thunar finds these by name; its headers do not declare them.
extern "C" {

G_MODULE_EXPORT void thunar_extension_initialize(ThunarxProviderPlugin* plugin)
{
    // Thunar unloads an extension once no provider of it is in use, but the
    // items of an open menu still call back into it.
    thunarx_provider_plugin_set_resident(plugin, TRUE);
    provider_type = thunarx_provider_plugin_register_type(plugin, G_TYPE_OBJECT, "FernlockThunarProvider",
                                                          &fernlock_menu::kProviderInfo, GTypeFlags(0));
    thunarx_provider_plugin_add_interface(plugin, provider_type, THUNARX_TYPE_MENU_PROVIDER, &kMenuProviderInfo);
}

G_MODULE_EXPORT void thunar_extension_shutdown() {}

G_MODULE_EXPORT void thunar_extension_list_types(const GType** types, gint* n_types)
{
    *types = &provider_type;
    *n_types = 1;
}

} // extern "C"
