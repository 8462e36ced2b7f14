/*
 * Offers a secret to other programs through the GTK clipboard, and reads or clears what the
 * clipboard holds. The class's methods hand their work to the main loop through
 * `main_thread::await` and block until it is done or the shell stops. The secret hangs as the
 * "secret" data on one process-wide GObject, which also serves as the selection's owner. `provide`
 * fetches it from there at each paste, so dropping that data is enough to end what can be pasted.
 */
#include "src/platform/pasteboard.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

#include "base/bytes.hpp"
#include "src/platform/main_thread.hpp"

namespace qf::shell {
namespace {

constexpr char kHintTarget[] = "x-kde-passwordManagerHint";
constexpr char kHintValue[] = "secret";
constexpr guint kText = 0, kHint = 1;

// Identifies contents this process put on the clipboard.
GObject* owner() {
    static GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    return object;
}

// GTK calls this for each request, with the `info` number registered for the target asked for. The
// hint goes out as 8-bit units without its terminating zero: `sizeof` gives 7, so 6 bytes are
// sent. Once the secret has been dropped, a text request is left without data.
void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer text) {
    if (info == kHint) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string(kHintTarget), 8,
                               reinterpret_cast<const guchar*>(kHintValue), sizeof kHintValue - 1);
        return;
    }
    const auto* secret = static_cast<const SecretString*>(g_object_get_data(G_OBJECT(text), "secret"));
    if (secret) gtk_selection_data_set_text(data, secret->data(), static_cast<gint>(secret->size()));
}

void forget(GtkClipboard*, gpointer) {
    g_object_set_data(owner(), "secret", nullptr);
}

bool write_on_main(std::string_view text) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kText);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kHintTarget), 0, kHint);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // Set first, so that the clear callback of earlier contents does not drop the new text.
    const bool ok =
        gtk_clipboard_set_with_owner(board, targets, static_cast<guint>(count), provide, forget, owner());
    gtk_target_table_free(targets, count);
    if (!ok) {
        gtk_clipboard_clear(board);
        return false;
    }
    // Attaching the new secret replaces an earlier one, which GObject passes to the destroy
    // function it was stored with.
    g_object_set_data_full(owner(), "secret", new SecretString(text), delete_secret_string);
    return true;
}

void clear_on_main() {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (gtk_clipboard_get_owner(board) != owner()) {
        // Another program holds the text: take the selection over with nothing in it.
        gtk_clipboard_set_with_owner(board, nullptr, 0, provide, forget, owner());
    }
    gtk_clipboard_clear(board);
    g_object_set_data(owner(), "secret", nullptr);
}

class GtkPasteboard : public clipboard::Pasteboard {
  public:
    tl::expected<void, std::string> write_secret(std::string_view text) override {
        SecretString copy(text);
        // The result has two layers: no value means the task's answer never came, while a value of
        // false means GTK did not take the contents.
        auto written = main_thread::await<bool>(
            [&copy](std::function<void(bool)> done) { done(write_on_main(copy.view())); });
        if (!written) return tl::unexpected(std::string("the application is closing"));
        if (!*written) return tl::unexpected(std::string("gtk_clipboard_set_with_owner returned false"));
        return {};
    }

    std::optional<SecretString> read_text() override {
        using Text = std::optional<SecretString>;
        auto read = main_thread::await<Text>([](std::function<void(Text)> done) {
            // GTK takes a plain function pointer and one data pointer, so the completion moves to
            // the heap and the callback deletes it after use. A clipboard without text gives a
            // null `text`, which still has to finish the wait, with an empty value.
            auto* pending = new std::function<void(Text)>(std::move(done));
            gtk_clipboard_request_text(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    auto* finish = static_cast<std::function<void(Text)>*>(data);
                    Text value;
                    if (text) {
                        value.emplace(text);
                        // GTK frees this copy right after; wipe it first.
                        secure_wipe(const_cast<gchar*>(text), std::strlen(text));
                    }
                    (*finish)(std::move(value));
                    delete finish;
                },
                pending);
        });
        // The outer optional tells whether the main loop answered, the inner one whether there was
        // text; callers get none in both cases.
        if (!read) return std::nullopt;
        return std::move(*read);
    }

    void clear() override {
        main_thread::await<bool>([](std::function<void(bool)> done) {
            clear_on_main();
            done(true);
        });
    }
};

}  // namespace

std::shared_ptr<clipboard::Pasteboard> make_gtk_pasteboard() {
    return std::make_shared<GtkPasteboard>();
}

}  // namespace qf::shell
