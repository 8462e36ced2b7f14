// The application shell: one window with the system web view showing the embedded interface, the
// bridge that carries the page's commands to the core and events back, and the native dialogs,
// opener and clipboard the page and the core reach through it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace qf::shell {

// The answer to one command: the JSON text of the result, or of the rejection (the error object,
// or a JSON string for the plain texts).
struct Reply {
    bool ok;
    std::string json;
};
// Answers the page's call; callable once, from any thread.
using ReplyFn = std::function<void(Reply)>;
// Hands a command (name and JSON arguments) to the core. False when no command has that name: the
// shell then refuses it with "Command NAME not found". Never waits for the command.
using CommandSink = std::function<bool(std::string name, std::string args_json, ReplyFn reply)>;
// Sends an event with its JSON payload to the page; callable from any thread.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// What the program plugs into the shell.
struct Program {
    // The setup step, on the main thread, after the window was made and before any of the page's
    // commands is passed on: the data directory exists. An error text ends the process.
    std::function<tl::expected<void, std::string>(const std::filesystem::path& data_dir, EventSink emit)>
        setup;
    CommandSink dispatch;
    // The lock when the window is destroyed. It runs on the work pool while the main loop keeps
    // serving, so it may wait for a command that itself waits for the main thread; the event loop
    // ends when it returns.
    std::function<void()> lock_on_window_destroyed;
    // The window has just been minimised (iconified); called on the main thread, so it must not wait.
    std::function<void()> on_minimised;
    // Called on the main thread once the window exists (the smoke test drives the window from here).
    std::function<void(GtkWidget* window, WebKitWebView* view)> on_window;
};

// Builds the context, opens the window and runs the event loop until the window is gone; fatal
// failures end the process (status 101). Returns 0.
int run(Program program);

// Whether a window-state change (GDK's changed mask and new state) is the window being minimised:
// the iconified bit changed and is now set.
bool just_minimised(unsigned changed_mask, unsigned new_state) noexcept;

// Ends the web process that holds the page and loads the page afresh in a new one, which shows
// what a fresh start shows: after a lock nothing the page held stays readable in any process, as
// the old process's memory goes back to the system. An event given (name not empty) is handed to
// the fresh page once it has loaded. Callable from any thread; the page is started afresh on the
// main loop, after every reply and event posted before the call.
void restart_page(std::string_view event = {}, std::string payload_json = {});

// Navigations away from the app origin that the window refused so far.
int refused_navigations() noexcept;

// The per-user data directory: $XDG_DATA_HOME (when absolute), else $HOME/.local/share, then the
// application identifier. None when neither gives an absolute path.
std::optional<std::filesystem::path> resolve_data_dir(const char* xdg_data_home, const char* home);
// Creates the directory and its missing parents, owner-only; an existing directory is no error.
tl::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace qf::shell
