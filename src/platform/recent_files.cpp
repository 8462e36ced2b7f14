#include "src/platform/recent_files.hpp"

#include <gtk/gtk.h>

namespace qf::shell::recent_files {
namespace {

// GTK's own handler of the list's "changed" signal, which writes the list when it changed.
void (*g_write_list)(GtkRecentManager*) = nullptr;

// The entries in the list that this program alone put there: those its dialogs chose (GTK's file
// chooser records every file it returns, under the program's application name), and those an
// earlier version of the program left. An entry another program recorded stays.
void withdraw_from(GtkRecentManager* manager) {
    const gchar* program = g_get_application_name();
    if (program == nullptr) return;
    GList* items = gtk_recent_manager_get_items(manager);
    for (GList* item = items; item != nullptr; item = item->next) {
        auto* info = static_cast<GtkRecentInfo*>(item->data);
        gsize count = 0;
        gchar** applications = gtk_recent_info_get_applications(info, &count);
        const bool ours_alone = count == 1 && g_strcmp0(applications[0], program) == 0;
        g_strfreev(applications);
        if (ours_alone) gtk_recent_manager_remove_item(manager, gtk_recent_info_get_uri(info), nullptr);
        gtk_recent_info_unref(info);
    }
    g_list_free(items);
}

void withdraw_then_write(GtkRecentManager* manager) {
    withdraw_from(manager);
    if (g_write_list != nullptr) g_write_list(manager);
}

}  // namespace

// GTK offers no way to keep one program's dialogs out of the list: its switch for the whole list
// (gtk-recent-files-enabled), turned off in one program, empties the file of every program's
// entries at that program's next write. So the class handler that writes the list is wrapped, and
// the program's entries leave the list in memory before each write; the file never holds them.
void keep_choices_out() {
    if (g_write_list != nullptr) return;
    auto* list_class = GTK_RECENT_MANAGER_CLASS(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));  // kept for good
    g_write_list = list_class->changed;
    list_class->changed = withdraw_then_write;
}

void withdraw_choices() {
    if (g_write_list != nullptr) withdraw_from(gtk_recent_manager_get_default());
}

}  // namespace qf::shell::recent_files
