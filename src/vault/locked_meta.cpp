/*
 * Reads what a vault's database tells without a key, and seals and opens the display name. The
 * keyless read takes the first row of vault_meta, then uses that row's id to look up the envelopes
 * from which the two flags are derived. The name is sealed and opened under the RecordMetadata
 * domain key with the same associated data.
 */
#include "src/vault/locked_meta.hpp"

#include <algorithm>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/key_hierarchy.hpp"
#include "src/vault/meta.hpp"
#include "src/vault/unlocked_vault.hpp"
#include "src/vault/vault_file.hpp"

namespace qf::vault {

// Each cost has to reach its own default: twice the default memory with one pass too few still
// gives false.
bool kdf_meets_defaults(const std::optional<KdfParams>& params) noexcept {
    if (!params) return false;
    const KdfParams defaults = kdf::default_params();
    return params->m_cost_kib >= defaults.m_cost_kib && params->t_cost >= defaults.t_cost &&
           params->parallelism >= defaults.parallelism;
}

VaultResult<LockedMeta> read_locked_meta(const std::filesystem::path& vault_dir) {
    auto db = open_existing(vault_dir);
    if (!db) return tl::unexpected(db.error());
    return read_locked_meta(*db);
}

VaultResult<LockedMeta> read_locked_meta(database::Connection& db) {
    auto facts = meta::first_facts(db);
    if (!facts) return tl::unexpected(facts.error());
    if (!*facts) return tl::unexpected(VaultError::vault_corrupt("vault_meta missing"));
    LockedMeta out;
    // Fills only the Facts base. The id is read from `out` from here on, because the source string
    // has been moved from.
    static_cast<meta::Facts&>(out) = std::move(**facts);

    auto os_envelopes = count_live_envelopes(db, out.vault_id, EnvelopeType::OsCredential);
    if (!os_envelopes) return tl::unexpected(os_envelopes.error());
    out.os_unlock_enabled = *os_envelopes > 0;

    auto passphrase_envelopes = load_passphrase_envelopes(db, out.vault_id);
    if (!passphrase_envelopes) return tl::unexpected(passphrase_envelopes.error());
    // With no live passphrase envelope this is true, as all_of is for an empty range; one envelope
    // without parameters makes it false.
    out.kdf_current = std::all_of(passphrase_envelopes->begin(), passphrase_envelopes->end(),
                                  [](const KeyEnvelope& e) { return kdf_meets_defaults(e.kdf); });
    return out;
}

// Sealing and opening must build the same bytes, so changing either pair would leave stored names
// unopenable.
Bytes display_name_aad(std::string_view vault_id) {
    return aad::context({{"vault", vault_id}, {"meta", "display_name"}});
}

VaultResult<std::optional<std::string>> display_name(database::Connection& db, std::string_view vault_id,
                                                     const VaultKeys& keys) {
    auto sealed = meta::sealed_display_name(db, vault_id);
    if (!sealed) return tl::unexpected(sealed.error());
    if (!*sealed) return std::optional<std::string>{};
    auto name = aead::open_str(keys.domain(Domain::RecordMetadata), display_name_aad(vault_id), **sealed);
    // Every failure to open gets this one code, which readable_display_name looks for.
    if (!name) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    return std::optional<std::string>{std::string(name->view())};
}

VaultResult<std::optional<std::string>> display_name(UnlockedVault& vault) {
    return display_name(vault.conn, vault.vault_id, vault.keys);
}

VaultResult<std::optional<std::string>> readable_display_name(database::Connection& db, std::string_view vault_id,
                                                              const VaultKeys& keys) {
    auto name = display_name(db, vault_id, keys);
    // Only a name that does not open becomes none; database errors still reach the caller.
    if (!name && name.error().code() == ErrorCode::RecordDecryptFailed) return std::optional<std::string>{};
    return name;
}

VaultResult<std::optional<std::string>> readable_display_name(UnlockedVault& vault) {
    return readable_display_name(vault.conn, vault.vault_id, vault.keys);
}

VaultResult<void> set_display_name(database::Connection& db, std::string_view vault_id, const VaultKeys& keys,
                                   std::string_view name) {
    auto sealed = aead::seal_str(keys.domain(Domain::RecordMetadata), display_name_aad(vault_id), name);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return meta::set_sealed_display_name(db, vault_id, *sealed);
}

}  // namespace qf::vault
