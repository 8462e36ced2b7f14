// The page side of the bridge: the script every page of the window gets before its own scripts run.
#pragma once

#include <string>
#include <string_view>

namespace qf::shell::bridge {

// Defines `window.qf`:
//   qf.invoke(command, args)      -> Promise of the command's JSON result; rejects with the error
//                                    object, or with a text (arguments not readable, unknown command)
//   qf.listen(event, handler)     -> Promise of the function that unsubscribes; `handler(payload)`;
//                                    an event sent while nobody listened for it (the last of its
//                                    name) goes to the first handler for it
//   qf.dialog.open(options)       -> Promise of a path, a list of paths (multiple) or null
//                                    options: {title?, directory?, multiple?, defaultPath?, filters?}
//   qf.dialog.save(options)       -> Promise of a path or null; options: {title?, defaultPath?, filters?}
//   qf.dialog.message(message, {title?, kind?})
//   qf.openUrl(url)               -> mailto:, tel:, http:// and https:// only
//   qf.revealItemInDir(path)
// A command is a POST of its arguments' JSON text (handed to the core as the page wrote it) to the
// shell's IPC origin, at the command's name, percent-encoded, as the path; the response's body is
// {"ok": result} or {"err": rejection} JSON text. Request and response bodies are byte buffers,
// which the shell wipes once passed on: no script value in the shell's process holds them.
std::string page_script();

// The JavaScript that hands an event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace qf::shell::bridge
