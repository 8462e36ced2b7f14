/*
 * Regains access to the selected vault through one shared sequence, open_selected, to which each
 * command passes its own way of opening as a lambda. The sequence reads the selection, locks the
 * vault that is open, opens the selected one, installs it and reports the status. The first step
 * that fails ends it with that step's error.
 */
#include "src/commands/recovery_commands.hpp"

#include <filesystem>
#include <optional>

#include "crypto/kdf.hpp"
#include "src/commands/status.hpp"
#include "src/emergency/emergency.hpp"
#include "src/recovery/recovery.hpp"
#include "src/session/session.hpp"

namespace qf::commands {

namespace {

// Locks an open vault, then opens the selected one with `open` (given its directory) and puts it in
// the slot. No slot is held while the keys are derived.
template <class Open>
VaultResult<VaultStatus> open_selected(AppState& state, Open open) {
    auto dir = state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return d; });
    if (!dir) return tl::unexpected(VaultError(ErrorCode::NoVault));
    // Comes after the selection check, so a call with nothing selected leaves an open vault as it
    // was.
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    auto opened = open(*dir);
    if (!opened) return tl::unexpected(opened.error());
    install_open_vault(state, std::move(*opened));
    // Reached only after a successful open, so a failed attempt does not count as activity here.
    state.touch();
    return status_for(state);
}

}  // namespace

VaultResult<VaultStatus> recovery_unlock(AppState& state, const std::string& package_path,
                                         const SecretString& recovery_passphrase,
                                         const SecretString& new_passphrase) {
    // The lambda borrows the path and both secrets by reference; this holds because open_selected
    // calls it before returning and does not keep it.
    return open_selected(state, [&](const std::filesystem::path& dir) {
        return recovery::recover_access(dir, package_path, recovery_passphrase.view(), new_passphrase.view(),
                                        kdf::default_params(), session::unlock_with_master);
    });
}

VaultResult<VaultStatus> emergency_unlock(AppState& state, const std::string& package_path,
                                          const SecretString& recipient_identity_json,
                                          const SecretString& new_passphrase) {
    return open_selected(state, [&](const std::filesystem::path& dir) {
        return emergency::use_package(dir, package_path, recipient_identity_json.view(), new_passphrase.view(),
                                      kdf::default_params(), session::unlock_with_master);
    });
}

}  // namespace qf::commands
