// The page side of the bridge: the script every page of the window gets before its own scripts run.
#pragma once

#include <string_view>

namespace qf::shell::bridge {

// Defines `window.qf`:
//   qf.invoke(command, args)      -> Promise of the command's JSON result; rejects with the error
//                                    object, or with a text (arguments not readable, unknown command)
//   qf.listen(event, handler)     -> Promise of the function that unsubscribes; `handler(payload)`
//   qf.dialog.open(options)       -> Promise of a path, a list of paths (multiple) or null
//                                    options: {title?, directory?, multiple?, defaultPath?, filters?}
//   qf.dialog.save(options)       -> Promise of a path or null; options: {title?, defaultPath?, filters?}
//   qf.dialog.message(message, {title?, kind?})
//   qf.openUrl(url)               -> mailto:, tel:, http:// and https:// only
//   qf.revealItemInDir(path)
// Messages go to the script message handler "ipc" as {cmd, args} with `args` as JSON text (handed to
// the core as the page wrote it); the answer is {"ok": result} or {"err": rejection} JSON text.
std::string_view page_script() noexcept;

// The JavaScript that hands an event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace qf::shell::bridge
