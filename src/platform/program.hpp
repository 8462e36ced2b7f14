// The shell with the native core plugged in: the setup step makes the application state and starts
// the auto-lock's ticks, the dispatcher takes the page's commands, and the window's end locks.
#pragma once

#include <functional>

#include "src/platform/shell.hpp"
#include "src/app/app.hpp"

namespace qf::shell {

// `on_state` (optional) is called with the state and the event sink once the setup step has made
// the state. Every lock the page should see (the lock command, and the core's own locks that send
// "vault:locked") starts the page afresh (`restart_page`); the fresh page hears "vault:locked" when
// the core sent it.
Program core_program(startup::VaultAccess access, std::function<void(AppState&, EventSink)> on_state = {});

}  // namespace qf::shell
