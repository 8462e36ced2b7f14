// The shell's own commands ("plugin:dialog|open" and the like): native dialogs and the opener.
// They run on the main thread, where the page's messages arrive; none of them blocks it.
#pragma once

#include <string_view>

#include "src/platform/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace qf::shell {

struct AppContext;

namespace plugins {

// Runs one allowed shell command with its arguments (the page's JSON text, see plugin_args.hpp) and
// answers through `reply` (perhaps later, when a dialog closes).
void run(const AppContext& context, GtkWindow* window, std::string_view command, std::string_view args_json,
         ReplyFn reply);

// Closes every open dialog as cancelled; called when the window goes away.
void cancel_dialogs();

}  // namespace plugins
}  // namespace qf::shell
