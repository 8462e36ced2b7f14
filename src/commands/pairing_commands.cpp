#include "src/commands/pairing_commands.hpp"

#include <filesystem>
#include <optional>

#include "base/uuid.hpp"
#include "crypto/kdf.hpp"
#include "src/commands/status.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/pairing/pairing_invite.hpp"
#include "src/pairing/pairing_join.hpp"
#include "src/session/create.hpp"
#include "src/vault/registry.hpp"

namespace qf::commands {

VaultResult<PairingInvite> pair_invite(vault::UnlockedVault& open, const std::string& transfer_dir) {
    return pairing::pair_invite(open, transfer_dir);
}

VaultResult<std::vector<PairingRequestView>> pair_requests(vault::UnlockedVault& open,
                                                           const std::string& transfer_dir) {
    return pairing::pending_requests(open, transfer_dir);
}

VaultResult<void> pair_approve(vault::UnlockedVault& open, const std::string& transfer_dir, const std::string& token,
                               const std::string& device_name, const std::string& request_hash) {
    if (auto checked = pairing::check_token(token); !checked) return checked;
    return pairing::pair_approve(open, transfer_dir, token, device_name, request_hash);
}

VaultResult<std::string> join_begin(AppState& state, const std::string& transfer_dir, const std::string& token) {
    if (auto checked = pairing::check_token(token); !checked) return tl::unexpected(checked.error());
    auto started = pairing::join_request(transfer_dir, token, session::platform_label);
    if (!started) return tl::unexpected(started.error());
    std::string words = std::move(started->words);
    auto previous =
        state.pending_join.replace(own(pairing::PendingJoin{token, std::move(started->identity)}));
    previous.reset();  // wiped outside the slot's lock
    return words;
}

VaultResult<VaultStatus> join_complete(AppState& state, const std::string& transfer_dir,
                                       const SecretString& new_passphrase) {
    auto pending = state.pending_join.take();
    if (!pending) return tl::unexpected(VaultError::invalid_input("no pairing in progress"));
    const auto dir = state.data_dir / "vaults" / ("joined-" + uuid::new_v4_string().substr(0, 8));
    auto joined = pairing::join_complete(transfer_dir, pending->token, pending->identity, dir,
                                         new_passphrase.view(), kdf::default_params());
    if (!joined) {
        if (joined.error().can_retry) {
            // A pairing begun again in the meantime wins; this one is then dropped.
            auto displaced = state.pending_join.with([&](Owned<pairing::PendingJoin>& slot) {
                if (!slot) slot = std::move(pending);
                return std::move(pending);
            });
            displaced.reset();
        }
        return tl::unexpected(std::move(joined.error().error));
    }
    if (auto registered = vault::registry::upsert(state.data_dir, joined->vault_id, dir); !registered)
        return tl::unexpected(registered.error());
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& selected) { selected = dir; });
    install_open_vault(state, std::move(*joined));
    state.touch();
    return status_for(state);
}

}  // namespace qf::commands
