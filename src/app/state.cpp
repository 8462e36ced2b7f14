#include "src/app/state.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"

#include <exception>

namespace qf {

namespace state_detail {
namespace {
thread_local bool holding_slot = false;
}
void enter_slot() {
    if (holding_slot) std::terminate();
    holding_slot = true;
}
void leave_slot() noexcept {
    holding_slot = false;
}
}  // namespace state_detail

std::int64_t AppState::now() {
    return clock::now_unix();
}

AppState::AppState(std::filesystem::path dir) : data_dir(std::move(dir)), last_activity_(now()) {}

void AppState::forget_open_vault_state() {
    last_clipboard_copy.clear_remembered();
    clipboard::drop_pending_clears();
    pairing_invites.take();
    last_sync_run.take();
    // What previews opened (the rows of a file, a backup's tables and master key) goes with the
    // vault: a preview made before the lock is made again after the next unlock.
    import_sessions.take();
    restore_sessions.take();
}

}  // namespace qf
