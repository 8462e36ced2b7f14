#include "src/recovery/recovery.hpp"

#include <string>
#include <system_error>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "src/vault/vault.hpp"
#include "crypto/envelope.hpp"
#include "src/audit/audit.hpp"

namespace qf::recovery {

namespace {

// The unlock method a recovery records in its "unlock_success" event.
constexpr std::string_view kUnlockMethod = "recovery";

// The id of the vault in the directory, read without any key.
VaultResult<std::string> vault_id_in(const std::filesystem::path& vault_dir) {
    auto db = vault::open_existing(vault_dir);
    if (!db) return tl::unexpected(db.error());
    auto id = vault::meta::first_vault_id(*db);
    if (!id) return tl::unexpected(id.error());
    if (!*id) return tl::unexpected(VaultError::vault_corrupt("vault_meta missing"));
    return std::move(**id);
}

}  // namespace

VaultResult<void> create_recovery_package(vault::UnlockedVault& vault, const std::filesystem::path& dest,
                                          std::string_view recovery_passphrase, const KdfParams& params) {
    if (auto rule = vault::check_passphrase_length(recovery_passphrase, "recovery passphrase", kMinRecoveryPassphrase);
        !rule)
        return rule;
    auto envelope = KeyEnvelope::seal_with_passphrase(
        vault.vault_id, EnvelopeType::Recovery, vault.keys.master, as_bytes(recovery_passphrase), params);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));
    const std::string at = clock::now_rfc3339();

    if (auto written =
            files::write_whole_text(dest, package_text(make_package(vault.vault_id, *envelope, at)));
        !written)
        return written;
    auto stored =
        vault::replace_envelopes(vault.conn, vault.vault_id, *envelope, at, [&](database::Connection& db) {
            if (auto r = vault::meta::record_recovery_enabled(db, vault.vault_id, at); !r) return r;
            return audit::append(vault.audit_log(),
                                 {audit::events::recovery_package_created, "Recovery package generated"});
        });
    if (!stored) {
        // Its envelope never became live: the file would only mislead.
        std::error_code ignored;
        std::filesystem::remove(dest, ignored);
        return stored;
    }
    return {};
}

VaultResult<vault::UnlockedVault> recover_access(const std::filesystem::path& vault_dir,
                                                 const std::filesystem::path& package_path,
                                                 std::string_view recovery_passphrase,
                                                 std::string_view new_passphrase, const KdfParams& params,
                                                 const MasterUnlock& unlock) {
    // Checked first: a refusal after the unlock would leave its effects behind, and the recovery
    // would have set a passphrase that a new vault could not have.
    if (auto rule = vault::check_passphrase_length(new_passphrase); !rule) return tl::unexpected(rule.error());

    auto package = read_package(package_path);
    if (!package) return tl::unexpected(package.error());
    // Whatever keeps the envelope shut (wrong passphrase, parameters outside the policy, damage),
    // the answer is the same, and the vault has not been touched: nothing is counted.
    auto master = package->envelope.open_with_passphrase(package->vault_id, as_bytes(recovery_passphrase));
    if (!master) return tl::unexpected(VaultError::with_seconds(ErrorCode::InvalidPassphrase, 0));

    const std::string envelope_id = package->envelope.id.to_string();
    return regain_access(
        vault_dir, package->vault_id, std::move(*master), kUnlockMethod, new_passphrase, params, unlock,
        audit::events::recovery_used, "Vault access recovered with a recovery package; passphrase reset",
        [&](vault::UnlockedVault& open) -> VaultResult<void> {
            auto live = vault::is_live_envelope(open.conn, open.vault_id, EnvelopeType::Recovery, envelope_id);
            if (!live) return tl::unexpected(live.error());
            if (!*live)
                return tl::unexpected(VaultError(ErrorCode::PermissionDenied,
                                                 "this recovery package has been replaced by a newer one"));
            return {};
        });
}

VaultResult<vault::UnlockedVault> regain_access(
    const std::filesystem::path& vault_dir, std::string_view package_vault_id, Key32 master,
    std::string_view method, std::string_view new_passphrase, const KdfParams& params,
    const MasterUnlock& unlock, audit::EventType event, std::string_view summary,
    const std::function<VaultResult<void>(vault::UnlockedVault&)>& still_good) {
    // Another vault's master key would fail inside the unlock as damage; the ids tell it first.
    auto local_id = vault_id_in(vault_dir);
    if (!local_id) return tl::unexpected(local_id.error());
    if (*local_id != package_vault_id) return tl::unexpected(VaultError(ErrorCode::RestoreConflict));

    auto opened = unlock(vault_dir, std::move(master), method);
    if (!opened) return tl::unexpected(opened.error());
    vault::UnlockedVault& open = *opened;
    // From here every failure drops `opened`, which closes the vault again.
    if (open.vault_id != package_vault_id) return tl::unexpected(VaultError(ErrorCode::RestoreConflict));
    if (still_good) {
        if (auto good = still_good(open); !good) return tl::unexpected(good.error());
    }

    auto fresh = KeyEnvelope::seal_with_passphrase(open.vault_id, EnvelopeType::Passphrase, open.keys.master,
                                                   as_bytes(new_passphrase), params);
    if (!fresh) return tl::unexpected(errors::from_crypto(fresh.error()));
    const std::string at = clock::now_rfc3339();
    // The passphrase change's own path: the retired envelopes lose their sealed key and the log is
    // folded into the file, so the old passphrase opens nothing, not even in a copy of the files.
    auto replaced =
        vault::replace_envelopes(open.conn, open.vault_id, *fresh, at, [&](database::Connection&) {
            return audit::append(open.audit_log(), {event, summary});
        });
    if (!replaced) return tl::unexpected(replaced.error());
    return std::move(*opened);
}

}  // namespace qf::recovery
