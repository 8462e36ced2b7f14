#include "src/commands/status.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/unicode.hpp"
#include "src/commands/credential_store.hpp"
#include "src/database/database.hpp"
#include "src/devices/devices.hpp"
#include "src/records/records.hpp"
#include "src/sync/sync.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {
namespace {

// The key that opens the vault's credential-store envelope is kept by this computer's store, not in
// the vault: a copy of the vault (restored from a backup on another computer) carries the envelope
// without it. The unlock is offered only where both are there. The store is asked outside the open
// vault's lock: it is another process, and the vault's commands need not wait on it.
void offer_os_unlock_if_held(VaultStatus& s) {
    if (!s.osUnlockEnabled) return;
    auto item = name_credential(credential_service, s.vaultId.value_or(""));
    if (!item) {
        s.osUnlockEnabled = false;
        return;
    }
    auto held = credential_store()->holds(*item);
    s.osUnlockEnabled = held && *held;
}

// The figures both "unlocked" and "locked" read from the vault file.
VaultStatus from_meta(std::string state, const vault::LockedMeta& meta) {
    VaultStatus s;
    s.state = std::move(state);
    s.vaultId = meta.vault_id;
    s.lastUnlockedAt = meta.last_unlocked_at;
    s.lastBackupAt = meta.last_backup_at;
    s.failedUnlockAttempts = meta.failed_unlock_attempts;
    s.lockTimeoutSeconds = meta.lock_timeout_seconds;
    s.clipboardClearSeconds = meta.clipboard_clear_seconds;
    s.recoveryEnabled = meta.recovery_enabled;
    s.syncEnabled = meta.sync_enabled;
    s.osUnlockEnabled = meta.os_unlock_enabled;
    s.kdfCurrent = meta.kdf_current;
    s.keyRotationStatus = meta.key_rotation_status;
    return s;
}

// Read on the open vault's own connection: the interface asks on every window focus, and the file
// needs neither reopening nor migrating while the vault holds it open.
VaultResult<VaultStatus> unlocked_status(vault::UnlockedVault& open) {
    auto meta = vault::read_locked_meta(open.conn);
    if (!meta) return tl::unexpected(meta.error());
    auto devices = devices::count_devices(open.conn, open.vault_id, devices::kTrusted);
    if (!devices) return tl::unexpected(devices.error());
    auto conflicts = sync::count_open_conflicts(open.conn, open.vault_id);
    if (!conflicts) return tl::unexpected(conflicts.error());
    auto name = vault::readable_display_name(open);
    if (!name) return tl::unexpected(name.error());
    VaultStatus s = from_meta("unlocked", *meta);
    s.vaultId = open.vault_id;
    s.displayName = std::move(*name);
    s.deviceCount = *devices;
    s.unresolvedConflicts = *conflicts;
    return s;
}

// The lock of a vault already out of its slot: the remembered copy first, then the lock itself.
VaultResult<void> close_taken(AppState& state, Owned<vault::UnlockedVault> taken) {
    state.forget_open_vault_state();
    return vault::lock(std::move(*taken));
}

}  // namespace

bool holds_vault_file(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto status = std::filesystem::status(dir / "vault.db", ec);
    return !ec && std::filesystem::exists(status);
}

VaultResult<VaultStatus> status_for(AppState& state) {
    std::optional<VaultResult<VaultStatus>> unlocked =
        state.vault.with([](Owned<vault::UnlockedVault>& open) -> std::optional<VaultResult<VaultStatus>> {
            if (!open) return std::nullopt;
            return unlocked_status(*open);
        });
    auto dir = state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return d; });
    // Copies of one vault share its id: the folder is what tells them apart. Written as the
    // registry writes it, so that the page finds the entry by comparing the two.
    const auto folder = [&]() -> std::optional<std::string> {
        if (!dir) return std::nullopt;
        return unicode::with_replacement_characters(dir->string());
    };
    if (unlocked) {
        if (*unlocked) {
            (*unlocked)->vaultPath = folder();
            offer_os_unlock_if_held(**unlocked);
        }
        return std::move(*unlocked);
    }

    if (dir && holds_vault_file(*dir)) {
        auto meta = vault::read_locked_meta(*dir);
        if (!meta) return tl::unexpected(meta.error());
        VaultStatus s = from_meta("locked", *meta);
        offer_os_unlock_if_held(s);
        s.unlockDelaySeconds = vault::unlock_delay_seconds(meta->failed_unlock_attempts);
        s.vaultPath = folder();
        return s;
    }
    VaultStatus none;
    none.state = "none";
    return none;
}

VaultResult<void> lock_internal(AppState& state) {
    Owned<vault::UnlockedVault> taken = state.vault.take();
    if (!taken) return {};
    return close_taken(state, std::move(taken));
}

void install_open_vault(AppState& state, vault::UnlockedVault opened) {
    Owned<vault::UnlockedVault> previous = state.vault.with([&](Owned<vault::UnlockedVault>& slot) {
        // Two unlocks of one vault that overlapped: the one in the slot may have taken writes after
        // this one read the records. With the slot held nothing more is written, so an index built
        // now from the file holds everything.
        if (slot && slot->vault_id == opened.vault_id) {
            (void)records::rebuild_index(opened);
        }
        return std::exchange(slot, own(std::move(opened)));
    });
    if (previous) (void)close_taken(state, std::move(previous));
}

}  // namespace qf::commands
