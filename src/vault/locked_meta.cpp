#include "src/vault/locked_meta.hpp"

#include <algorithm>
#include <limits>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/unlocked_vault.hpp"
#include "src/vault/vault_file.hpp"

namespace qf::vault {

namespace {

std::uint32_t column_u32(const database::Statement& st, int column) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(st.int64(column), 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

bool kdf_meets_defaults(const std::optional<KdfParams>& params) noexcept {
    if (!params) return false;
    const KdfParams defaults = kdf::default_params();
    return params->m_cost_kib >= defaults.m_cost_kib && params->t_cost >= defaults.t_cost &&
           params->parallelism >= defaults.parallelism;
}

VaultResult<LockedMeta> read_locked_meta(const std::filesystem::path& vault_dir) {
    auto db = open_existing(vault_dir);
    if (!db) return tl::unexpected(db.error());

    LockedMeta meta;
    {
        auto st = database::Statement::prepare(
            *db,
            "SELECT id, failed_unlock_attempts, last_failed_unlock_at, last_unlocked_at, last_backup_at, "
            "lock_timeout_seconds, clipboard_clear_seconds, recovery_enabled, sync_enabled, "
            "key_rotation_status "
            "FROM vault_meta LIMIT 1");
        if (!st) return tl::unexpected(st.error());
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return tl::unexpected(VaultError::vault_corrupt("vault_meta missing"));
        meta.vault_id = st->text(0);
        meta.failed_unlock_attempts = column_u32(*st, 1);
        meta.last_failed_unlock_at = st->opt_text(2);
        meta.last_unlocked_at = st->opt_text(3);
        meta.last_backup_at = st->opt_text(4);
        meta.lock_timeout_seconds = column_u32(*st, 5);
        meta.clipboard_clear_seconds = column_u32(*st, 6);
        meta.recovery_enabled = st->int64(7) != 0;
        meta.sync_enabled = st->int64(8) != 0;
        meta.key_rotation_status = st->text(9);
    }

    auto os_envelopes = count_live_envelopes(*db, meta.vault_id, EnvelopeType::OsCredential);
    if (!os_envelopes) return tl::unexpected(os_envelopes.error());
    meta.os_unlock_enabled = *os_envelopes > 0;

    auto passphrase_envelopes = load_passphrase_envelopes(*db, meta.vault_id);
    if (!passphrase_envelopes) return tl::unexpected(passphrase_envelopes.error());
    meta.kdf_current = std::all_of(passphrase_envelopes->begin(), passphrase_envelopes->end(),
                                   [](const KeyEnvelope& e) { return kdf_meets_defaults(e.kdf); });
    return meta;
}

Bytes display_name_aad(std::string_view vault_id) {
    return aad::context({{"vault", vault_id}, {"meta", "display_name"}});
}

VaultResult<std::optional<std::string>> display_name(UnlockedVault& vault) {
    auto st =
        database::Statement::prepare(vault.conn, "SELECT display_name_enc FROM vault_meta WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault.vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    const std::optional<Bytes> sealed = st->opt_blob(0);
    if (!sealed) return std::optional<std::string>{};
    auto name =
        aead::open_str(vault.keys.domain(Domain::RecordMetadata), display_name_aad(vault.vault_id), *sealed);
    if (!name) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    return std::optional<std::string>{std::string(name->view())};
}

}  // namespace qf::vault
