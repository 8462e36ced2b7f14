/*
 * Both commands take the vault slot and finish in copy_for_vault; they differ in where the text
 * comes from, a record's field or the caller. An error at any step ends the copy and becomes the
 * answer.
 */
#include "src/commands/field_commands.hpp"

#include <utility>

#include "src/app/app.hpp"
#include "src/commands/frame.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

namespace {

// Puts the text on the clipboard with the vault's clear delay and remembers it for the lock paths.
VaultResult<std::uint32_t> copy_for_vault(AppState& state, const vault::UnlockedVault& open, SecretString text) {
    // The delay is read before the clipboard is touched, so a failure here leaves nothing copied
    // without a known clearing time.
    auto meta = vault::read_locked_meta(open.vault_dir);
    if (!meta) return tl::unexpected(meta.error());
    const std::uint32_t delay = meta->clipboard_clear_seconds;
    if (auto copied = clipboard::copy_and_remember(std::move(text), delay, state.last_clipboard_copy); !copied)
        return tl::unexpected(copied.error());
    return delay;
}

}  // namespace

VaultResult<std::uint32_t> field_copy(AppState& state, const std::string& record_id, const std::string& field_id) {
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<std::uint32_t> {
        auto value = records::copy_value(open, record_id, field_id);
        if (!value) return tl::unexpected(value.error());
        return copy_for_vault(state, open, std::move(*value));
    });
}

VaultResult<std::uint32_t> generated_copy(AppState& state, SecretString text) {
    // The text is not from the vault, yet the vault must be open, since its directory supplies the
    // delay.
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<std::uint32_t> {
        return copy_for_vault(state, open, std::move(text));
    });
}

}  // namespace qf::commands
