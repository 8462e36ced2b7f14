// The native core's side of start-up and of the window's end: the setup step (application state
// and the auto-lock's ticks) and the lock when the window is destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "src/app/autolock.hpp"
#include "src/app/state.hpp"

namespace qf::startup {

// What the lock paths need of an open vault, supplied by the vault core.
struct VaultAccess {
    // The vault's idle timeout (vault_meta.lock_timeout_seconds); none when unreadable.
    std::function<std::optional<std::int64_t>(vault::UnlockedVault&)> lock_timeout;
    // The vault's "lockOnSleep" setting; none when the settings cannot be read.
    std::function<std::optional<bool>(vault::UnlockedVault&)> lock_on_sleep;
    // The vault's "lockOnMinimise" setting; none when the settings cannot be read.
    std::function<std::optional<bool>(vault::UnlockedVault&)> lock_on_minimise;
    // Locks the vault taken out of its slot (records the lock, wipes, closes); its error is ignored.
    std::function<void(Owned<vault::UnlockedVault>)> lock;
    // Upkeep while the open vault sees no command; may be empty.
    std::function<void(vault::UnlockedVault&)> idle;
};

// What the lock paths read and do to an open vault: its vault_meta timeout, its settings' lockOnSleep
// and lockOnMinimise, and `vault::lock`.
VaultAccess default_vault_access();

// The event a lock the core makes on its own sends (payload null).
inline constexpr std::string_view locked_event = "vault:locked";

// Sends an event with its JSON payload to the interface.
using Emit = std::function<void(std::string_view event, std::string payload_json)>;

// The auto-lock's view of the application state.
std::shared_ptr<autolock::Port> autolock_port(AppState& state, VaultAccess access, Emit emit);

// The setup step: the application state over the (existing) data directory, and the auto-lock's
// ticks over it on the work pool. The state lives until the process ends. An error text when the
// ticks cannot be started.
tl::expected<AppState*, std::string> setup_app(const std::filesystem::path& data_dir, VaultAccess access,
                                               Emit emit);

// The lock when the window is destroyed: the open vault (if any) is taken out of its slot and
// locked; then a copied secret still on the clipboard is taken off, so that it does not outlive the
// window. No event is sent.
void lock_on_window_destroyed(AppState& state, const VaultAccess& access);

// The window was minimised: autolock::lock_on_minimise over the state, with the "vault:locked" event
// when it locked. Waits for the vault slot: call it off the main thread.
void lock_on_minimise(AppState& state, const VaultAccess& access, const Emit& emit);

}  // namespace qf::startup
