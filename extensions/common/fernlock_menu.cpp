// SPDX-License-Identifier: MIT
#include "fernlock_menu.h"

#include <cstring>

namespace fernlock_menu {

namespace {

void free_path(gpointer path, GClosure*) { g_free(path); }

void on_activate(GObject*, gpointer path) { start_fernseal(static_cast<const char*>(path)); }

} // namespace

std::string selected_file(GList* files, UriOf uri_of, TypeOf type_of)
{
    // Several files must never look as if all of them were encrypted.
    if (files == nullptr || files->next != nullptr || files->data == nullptr)
        return {};
    char* uri = uri_of(files->data);
    std::string path = local_regular_file(uri, type_of(files->data));
    g_free(uri);
    return path;
}

std::string local_regular_file(const char* uri, GFileType type)
{
    if (uri == nullptr || type != G_FILE_TYPE_REGULAR)
        return {};
    // Only file: URIs give a path: trash:, sftp:, smb: and the like do not.
    char* hostname = nullptr;
    char* path = g_filename_from_uri(uri, &hostname, nullptr);
    const bool here = hostname == nullptr || std::strcmp(hostname, "localhost") == 0;
    g_free(hostname);
    std::string found;
    if (path != nullptr && here)
        found = path;
    g_free(path);
    return found;
}

void start_fernseal_on_activate(GObject* item, const std::string& path)
{
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), g_strdup(path.c_str()), free_path,
                          GConnectFlags(0));
}

bool start_fernseal(const char* path)
{
    const char* argv[] = {"fernseal", "--", path, nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the child itself, and no
    // other descriptor of the file manager's reaches fernseal.
    const bool started = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr,
                                       nullptr, &error);
    if (!started) {
        g_printerr("Fernlock: cannot start fernseal for '%s': %s\n", path, error->message);
        g_error_free(error);
    }
    return started;
}

} // namespace fernlock_menu
