// SPDX-License-Identifier: MIT
// What the three file-manager extensions share: whether a selection is one
// Fernlock can work on, and the menu item that starts fernseal on it. They
// run inside the file manager, so nothing here shows a window, waits for
// fernseal or lets odd input end the host.
#pragma once

#include <gio/gio.h>

#include <string>

namespace fernlock_menu {

// The item every file manager shows, at the top level of its context menu.
constexpr const char* kName = "Fernlock::encrypt-or-decrypt";
constexpr const char* kLabel = "Encrypt or decrypt with Fernlock";
constexpr const char* kTip = "Encrypt or decrypt this file in place with a key you type";
constexpr const char* kIcon = "fernlock";

// Each menu provider is a plain GObject: it keeps no state.
constexpr GTypeInfo kProviderInfo = {
    .class_size = sizeof(GObjectClass),
    .base_init = nullptr,
    .base_finalize = nullptr,
    .class_init = nullptr,
    .class_finalize = nullptr,
    .class_data = nullptr,
    .instance_size = sizeof(GObject),
    .n_preallocs = 0,
    .instance_init = nullptr,
    .value_table = nullptr,
};

// The file manager's URI of a selected entry, newly allocated, or NULL.
using UriOf = char* (*)(gpointer file_info);

// The type the file manager has read for a selected entry, links followed:
// a link has its target's type, a dangling one G_FILE_TYPE_SYMBOLIC_LINK.
using TypeOf = GFileType (*)(gpointer file_info);

// The path of the file that `files` (file-info objects, `uri_of` and
// `type_of` reading each) select when they are exactly one regular file
// under a file:// URI of this machine; empty for anything else.
std::string selected_file(GList* files, UriOf uri_of, TypeOf type_of);

// The path of `uri` when it is a file:// URI of this machine and `type` is
// G_FILE_TYPE_REGULAR; empty otherwise. It looks at no file: on a mount
// that hangs, that would hang the file manager.
std::string local_regular_file(const char* uri, GFileType type);

// Makes `item`'s "activate" signal start fernseal on `path`.
void start_fernseal_on_activate(GObject* item, const std::string& path);

// Starts `fernseal -- path`, found on the search path as the desktop menus
// find it, and returns at once; false, with a message on standard error,
// when it cannot be started.
bool start_fernseal(const char* path);

} // namespace fernlock_menu
