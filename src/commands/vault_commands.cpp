#include "src/commands/vault_commands.hpp"

#include <filesystem>
#include <optional>

#include "base/b64.hpp"
#include "crypto/kdf.hpp"
#include "base/uuid.hpp"
#include "src/commands/credential_store.hpp"
#include "src/commands/status.hpp"
#include "base/unicode.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {
namespace {

using Dir = std::optional<std::filesystem::path>;

Dir selection(AppState& state) {
    return state.selected_vault_dir.with([](Dir& d) { return d; });
}

void select(AppState& state, std::filesystem::path dir) {
    state.selected_vault_dir.with([&](Dir& d) { d = std::move(dir); });
}

VaultResult<std::filesystem::path> selected_or_no_vault(AppState& state) {
    Dir dir = selection(state);
    if (!dir) return tl::unexpected(VaultError(ErrorCode::NoVault));
    return *dir;
}

// The new vault's folder: "vault-" and the first 8 hexadecimal digits of a fresh UUID.
std::filesystem::path new_vault_dir(const std::filesystem::path& parent) {
    return parent / ("vault-" + uuid::new_v4_string().substr(0, 8));
}

// The stored key as text: standard Base64 of the 32 bytes (44 characters).
SecretString key_text(const Key32& key) {
    std::string text = b64::serialize(key.view());
    SecretString secret(text);
    secure_wipe(text.data(), text.size());
    return secret;
}

VaultResult<VaultStatus> opened(AppState& state, vault::UnlockedVault open) {
    install_open_vault(state, std::move(open));
    state.touch();
    return status_for(state);
}

}  // namespace

VaultResult<std::pair<std::vector<KnownVault>, VaultStatus>> vault_bootstrap(AppState& state) {
    auto known = vault::registry::list(state.data_dir);
    if (!known) return tl::unexpected(known.error());
    const bool unselected = !selection(state);
    // Tested and set in two sections: a selection made in between is overwritten, as documented.
    if (unselected && !known->empty()) select(state, known->front().path);
    auto status = status_for(state);
    if (!status) return tl::unexpected(status.error());
    return std::pair{std::move(*known), std::move(*status)};
}

VaultResult<VaultStatus> vault_status(AppState& state) {
    return status_for(state);
}

VaultResult<VaultStatus> vault_select(AppState& state, const std::string& path) {
    if (!holds_vault_file(path)) return tl::unexpected(VaultError(ErrorCode::NoVault));
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    select(state, path);
    return status_for(state);
}

VaultResult<VaultStatus> vault_create(AppState& state, const CreateVaultRequest& request) {
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    const std::filesystem::path parent =
        request.parentDir ? std::filesystem::path(*request.parentDir) : state.data_dir / "vaults";
    const std::filesystem::path dir = new_vault_dir(parent);
    auto created = session::create_vault(dir, unicode::trim(request.displayName), request.passphrase.view(),
                                         kdf::default_params());
    if (!created) return tl::unexpected(created.error());
    // On failure the new vault is only released: it stays on disk, unregistered and unselected.
    if (auto listed = vault::registry::upsert(state.data_dir, created->vault_id, dir); !listed)
        return tl::unexpected(listed.error());
    select(state, dir);
    return opened(state, std::move(*created));
}

VaultResult<VaultStatus> vault_unlock(AppState& state, const UnlockRequest& request) {
    auto dir = selected_or_no_vault(state);
    if (!dir) return tl::unexpected(dir.error());
    // A vault still open is locked first: writes it took while the new unlock read the records
    // would be missing from the new vault's index. No slot is held while the passphrase is stretched.
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    auto open = session::unlock(*dir, request.passphrase.view());
    if (!open) return tl::unexpected(open.error());
    if (auto listed = vault::registry::upsert(state.data_dir, open->vault_id, *dir); !listed)
        return tl::unexpected(listed.error());
    return opened(state, std::move(*open));
}

VaultResult<VaultStatus> vault_lock(AppState& state) {
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    return status_for(state);
}

VaultResult<VaultStatus> os_unlock_try(AppState& state) {
    auto dir = selected_or_no_vault(state);
    if (!dir) return tl::unexpected(dir.error());
    auto meta = vault::read_locked_meta(*dir);
    if (!meta) return tl::unexpected(meta.error());
    auto item = name_credential(credential_service, meta->vault_id);
    if (!item) return tl::unexpected(item.error());
    auto stored = credential_store()->get(*item);
    if (!stored) return tl::unexpected(VaultError::not_configured("OS unlock is not enabled"));
    auto bytes = b64::deserialize_secret(stored->view());
    if (!bytes || bytes->size() != Key32::size) return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));
    const Key32 kek = Key32::from_span(*bytes);
    // As vault_unlock: an open vault is locked before the new unlock reads anything, and a failed
    // attempt is then recorded while the vault is locked, before the next unlock's tagged event.
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    auto open = session::unlock_with_kek(*dir, kek);
    if (!open) return tl::unexpected(open.error());
    return opened(state, std::move(*open));
}

VaultResult<void> os_unlock_enable(vault::UnlockedVault& open, const SecretString& passphrase) {
    auto confirmed = vault::verify_passphrase(open, passphrase.view());
    if (!confirmed) return tl::unexpected(confirmed.error());
    if (!*confirmed) return tl::unexpected(VaultError::with_seconds(ErrorCode::InvalidPassphrase, 0));
    const Key32 kek = Key32::random();
    auto item = name_credential(credential_service, open.vault_id);
    if (!item) return tl::unexpected(item.error());
    // The store is written before the vault: a failure here leaves the vault as it was.
    if (auto stored = credential_store()->set(*item, key_text(kek).view()); !stored)
        return tl::unexpected(credential_store_error(stored.error()));
    return vault::enable_os_unlock(open, kek);
}

VaultResult<void> os_unlock_disable(vault::UnlockedVault& open) {
    auto item = name_credential(credential_service, open.vault_id);
    if (!item) return tl::unexpected(item.error());
    (void)credential_store()->remove(*item);  // a missing item, or no store, changes nothing here
    return vault::disable_os_unlock(open);
}

}  // namespace qf::commands
