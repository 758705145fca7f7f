// The file panel on GTK 3: a file chooser dialog, made and answered on the
// GUI thread that the rest of the GTK backend runs on.

#include "interface/Display.h"
#include "interface/FilePanel.h"
#include "interface/FilePanelBackend.h"

#include <gtk/gtk.h>

#include <future>
#include <optional>
#include <string>

namespace {

// Owned by the GUI thread once handed to it, and deleted there once the
// choice is made: the waiting thread holds only the future.
struct Choice {
    std::string title;
    std::promise<std::optional<std::string>> made;
};

void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    auto* choice = static_cast<Choice*>(data);
    choice->made.set_value(path);
    delete choice;
}

gboolean show_chooser(gpointer data)
{
    auto* choice = static_cast<Choice*>(data);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(choice->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    // What is chosen is handed on as a path: remote files have none.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Where the program was started: a person's home folder from a menu, the
    // folder at hand from a terminal.
    gchar* folder = g_get_current_dir();
    gtk_file_chooser_set_current_folder(chooser, folder);
    g_free(folder);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), choice);
    gtk_widget_show(dialog);
    return G_SOURCE_REMOVE;
}

} // namespace

namespace backend {

bool run_file_panel(const BFilePanel* panel, BString* path)
{
    if (open_display() != B_OK)
        return false;
    auto* choice = new Choice{panel->Title(), {}};
    auto made = choice->made.get_future();
    g_main_context_invoke(nullptr, show_chooser, choice);
    const std::optional<std::string> chosen = made.get();
    if (!chosen)
        return false;
    *path = chosen->c_str();
    return true;
}

} // namespace backend
