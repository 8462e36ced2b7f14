/*
 * Carries out the shell's dialog and opener commands and answers each with a success flag and JSON
 * text. `run` parses the arguments and picks the handler. A dialog's reply is parked in
 * `open_dialogs` under the dialog's GObject, until `answer` takes it out for the response signal
 * or for `cancel_dialogs`, whichever comes first. Revealing a file instead passes a heap-allocated
 * `Reveal` along a chain of D-Bus callbacks, and the step that replies also frees it. The map has
 * no lock, so its users must all stay on the main thread.
 */
#include "src/platform/plugins.hpp"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contract.hpp"
#include "contracts/json_text.hpp"
#include "src/platform/app_context.hpp"
#include "src/platform/plugin_args.hpp"
#include "src/platform/recent_files.hpp"

namespace qf::shell::plugins {
namespace {

template <class T>
Reply ok(const T& value) {
    return {true, contracts::to_json(value)};
}
Reply refuse(std::string_view text) {
    return {false, contracts::quote(text)};
}

// Dialogs still open, with the answer each owes the page.
struct OpenDialog {
    GObject* dialog;
    ReplyFn reply;
};
// Allocated once and never freed, so the map is not torn down with the other statics at exit.
std::map<GObject*, OpenDialog>& open_dialogs() {
    static auto* dialogs = new std::map<GObject*, OpenDialog>;
    return *dialogs;
}

// The reply is moved out and its entry erased before it runs, so whatever the reply sets off finds
// the map consistent. A second answer for the same dialog finds no entry and does nothing, which
// keeps each reply to one call.
void answer(GObject* dialog, Reply reply) {
    auto found = open_dialogs().find(dialog);
    if (found == open_dialogs().end()) return;
    ReplyFn fn = std::move(found->second.reply);
    open_dialogs().erase(found);
    fn(std::move(reply));
}

void add_filters(GtkFileChooser* chooser, const DialogOptions& options) {
    if (!options.filters) return;
    for (const FileFilter& filter : *options.filters) {
        if (!filter.name || !filter.extensions) continue;
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name->c_str());
        // The extension "png" becomes the pattern "*.png".
        for (const std::string& extension : *filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        // The chooser takes over the filter's floating reference, so there is nothing to release
        // here.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

// The flag travels inside the data pointer itself, so no memory has to be freed for it. With
// `multiple` set the answer is a list even for a single file; otherwise it is the first path as
// plain text. Cancelling, or closing the dialog, leaves the null result set at the start.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer multiple_flag) {
    const bool multiple = GPOINTER_TO_INT(multiple_flag) != 0;
    Reply result = ok(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> paths;
        for (GSList* item = files; item; item = item->next)
            paths.emplace_back(static_cast<const char*>(item->data));
        g_slist_free_full(files, g_free);
        if (multiple) {
            result = ok(paths);
        } else if (!paths.empty()) {
            result = ok(paths[0]);
        }
    }
    answer(G_OBJECT(dialog), std::move(result));
    // Released once the event that closed it (a click, a key, a double click on a file) has been
    // handled to its end: releasing it now would unrealize the dialog's widgets while GTK still
    // hands that event on to them ("gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT'").
    g_idle_add(
        [](gpointer closed) -> gboolean {
            g_object_unref(closed);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

void file_dialog(GtkWindow* window, const DialogOptions& options, bool save, ReplyFn reply) {
    const bool directory = !save && options.directory.value_or(false);
    const bool multiple = !save && options.multiple.value_or(false);
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    recent_files::keep_choices_out();
    const std::string title = options.title.value_or(save ? "Save" : "Open");
    // A native dialog is not a widget that its parent window owns: this call returns a reference
    // that the code must drop itself. That happens in the idle callback after a response, or in
    // `cancel_dialogs`.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), window, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // With "/data/a.txt" the folder is "/data" and the name "a.txt": saving proposes that name in
    // that folder, opening just starts in the folder. When opening with "/data/docs", an existing
    // directory, the second call replaces "/data" so that the dialog starts inside it. A relative
    // path does not set the folder from its parent part.
    if (const auto& path = options.defaultPath) {
        gchar* folder = g_path_get_dirname(path->c_str());
        gchar* name = g_path_get_basename(path->c_str());
        if (g_path_is_absolute(path->c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
        if (save) {
            gtk_file_chooser_set_current_name(chooser, name);
        } else if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path->c_str());
        }
        g_free(folder);
        g_free(name);
    }
    add_filters(chooser, options);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Registered before the dialog is shown, so a response always finds the reply it has to give.
    open_dialogs()[G_OBJECT(dialog)] = {G_OBJECT(dialog), std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), GINT_TO_POINTER(multiple ? 1 : 0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The response code is ignored: the OK button and closing the window give the same answer.
// Answering comes first, so the map no longer holds the pointer when the widget is destroyed.
void on_message_response(GtkDialog* dialog, gint, gpointer) {
    answer(G_OBJECT(dialog), ok(nullptr));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// kind: "info" | "warning" | "error"
void message_dialog(GtkWindow* window, const MessageArgs& args, ReplyFn reply) {
    const auto& message = args.message;
    if (!message)
        return reply(refuse("invalid args `message` for command `plugin:dialog|message`: expected a string"));
    // An absent or unknown kind falls back to the information style.
    const std::string kind = args.kind.value_or("info");
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    // The text goes through "%s" because GTK treats this argument as a printf format; a percent
    // sign in the page's message would otherwise be interpreted.
    GtkWidget* dialog = gtk_message_dialog_new(
        window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_OK, "%s", message->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog),
                         args.title.value_or(std::string(product_name)).c_str());
    open_dialogs()[G_OBJECT(dialog)] = {G_OBJECT(dialog), std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
    gtk_widget_show(dialog);
}

// Only URLs inside the opener's scope reach the system's handler.
void open_url(const AppContext& context, GtkWindow* window, const OpenUrlArgs& args, ReplyFn reply) {
    const auto& url = args.url;
    if (!url)
        return reply(refuse("invalid args `url` for command `plugin:opener|open_url`: expected a string"));
    if (!context.url_in_scope(*url)) {
        return reply(refuse(
            "Not allowed to open this URL: only mailto:, tel:, http:// and https:// links are opened"));
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window, url->c_str(), GDK_CURRENT_TIME, &error)) {
        // The message is copied into `text` before the error that owns it is freed.
        std::string text =
            std::string("Failed to open the URL: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return reply(refuse(text));
    }
    reply(ok(nullptr));
}

// Owned by whichever callback currently holds the pointer. Each path through the chain ends in one
// reply and one delete.
struct Reveal {
    std::string path;
    ReplyFn reply;
};

// The fallback when the item itself cannot be shown: for "/data/a.txt" it opens "/data" with the
// default handler, selecting nothing. If the folder has no URI form, the launch is skipped,
// `error` stays null and the reply uses the fixed text. It frees `reveal`, so callers must not
// touch it afterwards.
void open_parent_folder(Reveal* reveal) {
    gchar* folder = g_path_get_dirname(reveal->path.c_str());
    gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
    GError* error = nullptr;
    const bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    if (opened) {
        reveal->reply(ok(nullptr));
    } else {
        reveal->reply(refuse(std::string("Failed to reveal the item: ") +
                             (error ? error->message : "no file manager")));
    }
    g_clear_error(&error);
    g_free(uri);
    g_free(folder);
    delete reveal;
}

void on_show_items(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* reveal = static_cast<Reveal*>(data);
    GError* error = nullptr;
    GVariant* answer_value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (answer_value) {
        g_variant_unref(answer_value);
        reveal->reply(ok(nullptr));
        delete reveal;
        return;
    }
    // Any failed call ends up here, including one that had no answer within the 5000 ms limit. The
    // cause is discarded because the fallback gives its own result.
    g_clear_error(&error);
    open_parent_folder(reveal);  // no file manager answers on the bus
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* reveal = static_cast<Reveal*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    gchar* uri = g_filename_to_uri(reveal->path.c_str(), nullptr, nullptr);
    if (!bus || !uri) {
        g_free(uri);
        if (bus) g_object_unref(bus);
        return open_parent_folder(reveal);
    }
    const gchar* uris[] = {uri, nullptr};
    // "^as" copies the null-terminated array into the variant, and the pending call holds its own
    // reference to the connection. Both `uri` and `bus` can therefore be released below while the
    // answer is still outstanding.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, reveal);
    g_free(uri);
    g_object_unref(bus);
}

// Shows the file selected in the file manager, or at least its folder.
void reveal_item(const RevealArgs& args, ReplyFn reply) {
    const auto& path = args.path;
    // An absolute path is required because `g_filename_to_uri` fails on a relative one.
    if (!path || !g_path_is_absolute(path->c_str())) {
        return reply(refuse(
            "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: expected an absolute path"));
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new Reveal{*path, std::move(reply)});
}

}  // namespace

void run(const AppContext& context, GtkWindow* window, std::string_view command, std::string_view args_json,
         ReplyFn reply) {
    // A lambda, so that the text is parsed as dialog options just for the two commands that use
    // them. Handlers receive parsed copies, so `args_json` need not outlive this call even when
    // the reply comes much later.
    auto options = [&] { return read_args<FileDialogArgs>(args_json).options.value_or(DialogOptions{}); };
    if (command == "plugin:dialog|open") return file_dialog(window, options(), false, std::move(reply));
    if (command == "plugin:dialog|save") return file_dialog(window, options(), true, std::move(reply));
    if (command == "plugin:dialog|message")
        return message_dialog(window, read_args<MessageArgs>(args_json), std::move(reply));
    if (command == "plugin:opener|open_url")
        return open_url(context, window, read_args<OpenUrlArgs>(args_json), std::move(reply));
    if (command == "plugin:opener|reveal_item_in_dir")
        return reveal_item(read_args<RevealArgs>(args_json), std::move(reply));
    reply(refuse("Command " + std::string(command) + " not allowed"));
}

void cancel_dialogs() {
    // Starts again from the first entry each round, since `answer` erases the current one and the
    // reply may change the map further; an iterator kept across it could dangle. A file dialog
    // that has already responded is no longer in the map, so its reference is left to the idle
    // callback and not dropped twice.
    while (!open_dialogs().empty()) {
        GObject* dialog = open_dialogs().begin()->first;
        answer(dialog, ok(nullptr));
        if (GTK_IS_NATIVE_DIALOG(dialog)) {
            // Destroying a native dialog only closes it; the reference taken in `file_dialog`
            // still has to be dropped. A message dialog is a toplevel widget, for which GTK holds
            // the reference, so destroying it is enough.
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
            g_object_unref(dialog);
        } else {
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }
    }
}

}  // namespace qf::shell::plugins
