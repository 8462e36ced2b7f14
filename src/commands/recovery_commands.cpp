#include "src/commands/recovery_commands.hpp"

#include <filesystem>
#include <optional>

#include "crypto/kdf.hpp"
#include "src/commands/status.hpp"
#include "src/recovery/recovery.hpp"
#include "src/session/unlock.hpp"

namespace qf::commands {

VaultResult<void> recovery_create(vault::UnlockedVault& open, const std::string& dest,
                                  const SecretString& recovery_passphrase) {
    return recovery::create_recovery_package(open, dest, recovery_passphrase.view(), kdf::default_params());
}

VaultResult<VaultStatus> recovery_unlock(AppState& state, const std::string& package_path,
                                         const SecretString& recovery_passphrase,
                                         const SecretString& new_passphrase) {
    auto dir = state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return d; });
    if (!dir) return tl::unexpected(VaultError(ErrorCode::NoVault));
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    // No slot is held while the two keys are derived.
    auto open =
        recovery::recover_access(*dir, package_path, recovery_passphrase.view(), new_passphrase.view(),
                                 kdf::default_params(), session::unlock_with_master);
    if (!open) return tl::unexpected(open.error());
    install_open_vault(state, std::move(*open));
    state.touch();
    return status_for(state);
}

}  // namespace qf::commands
