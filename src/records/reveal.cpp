/*
 * Hands out one decrypted field value at a time, from the record as it stands or from a stored
 * revision. Each path passes check_reveal_gate first, then decrypts, then calls audit_reveal, and
 * gives the result back only after that. reveal_typed runs this sequence for current fields;
 * reveal_field, copy_value and totp_code are built on it and differ in the purpose they audit and
 * in what they return. reveal_revision_field runs the same sequence over a snapshot.
 */
#include "src/records/reveal.hpp"
#include "base/clock.hpp"

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/revisions.hpp"
#include "src/records/storage.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

namespace {

// The type travels with the value so that copy_value can tell a TOTP secret from other values
// without reading the row again.
struct Revealed {
    SecretString value;
    std::string field_type;
};

VaultResult<Revealed> reveal_typed(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_id,
                                   RevealPurpose purpose) {
    if (auto gate = check_reveal_gate(vault); !gate) return tl::unexpected(gate.error());
    auto key = unwrap_record_key(vault, record_id);
    if (!key) return tl::unexpected(key.error());
    auto field = read_field(vault.conn, record_id, field_id);
    if (!field) return tl::unexpected(field.error());
    // Two levels: the outer result carries a failed read, while the inner optional is empty when
    // no such field was found.
    if (!*field) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    auto value = open_field(*key, vault.vault_id, record_id, field_id, FieldPart::Value, (*field)->value);
    if (!value) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    // Runs only once the value has opened, so a failed decryption records no reveal, and before
    // the return below moves the type away.
    if (auto r = audit_reveal(vault, record_id, (*field)->type, purpose); !r) return tl::unexpected(r.error());
    return Revealed{std::move(*value), std::move((*field)->type)};
}

// The clock is read at the call, so the same secret gives another code once a 30-second step has
// passed: Unix times 59 and 60 fall in steps 1 and 2.
VaultResult<TotpCode> code_of(const SecretString& secret) {
    auto code = totp::code_at(secret.view(), clock::now_unix());
    if (!code) return tl::unexpected(errors::from_crypto(code.error()));
    return std::move(*code);
}

}  // namespace

// The settings are loaded anew on each call, so a changed reauthForReveal counts from the next
// reveal. If they cannot be loaded the gate fails, and the caller opens nothing.
VaultResult<void> check_reveal_gate(vault::UnlockedVault& vault) {
    auto settings = vault::load_settings(vault.conn, vault.vault_id);
    if (!settings) return tl::unexpected(settings.error());
    if (settings->reauthForReveal) return vault::require_recent_reauth(vault);
    return {};
}

// Takes the field's type but not its value, so the event has no way to carry the secret.
VaultResult<void> audit_reveal(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_type,
                               RevealPurpose purpose) {
    const bool copy = purpose == RevealPurpose::Copy;
    audit::Details details(audit_details::FieldRevealed{std::string(field_type)});
    auto r = audit::append(vault.audit_log(), {copy ? audit::events::field_copied : audit::events::field_revealed,
                                               copy ? "Sensitive value copied" : "Sensitive value revealed",
                                               record_id, std::move(details)});
    // On a full disk the value is still shown: the event cannot be stored, and refusing would keep
    // the user from their own data exactly when they may need it to mend things.
    if (!r && r.error().code() != ErrorCode::StorageFull) return r;
    return {};
}

VaultResult<SecretString> reveal_revision_field(vault::UnlockedVault& vault, std::string_view record_id,
                                                std::int64_t revision_number, std::string_view field_id) {
    if (auto gate = check_reveal_gate(vault); !gate) return tl::unexpected(gate.error());
    auto snapshot = read_revision(vault, record_id, revision_number);
    if (!snapshot) return tl::unexpected(snapshot.error());
    const auto index = revision_field_index(field_id, snapshot->fields.size());
    if (!index) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // A reference into the local snapshot: its type is read for the event before its value is
    // moved out. The other fields were decrypted along with it and go when the snapshot is
    // destroyed.
    SnapshotField& field = snapshot->fields[*index];
    if (auto r = audit_reveal(vault, record_id, field.field_type, RevealPurpose::Reveal); !r)
        return tl::unexpected(r.error());
    return std::move(field.value);
}

VaultResult<SecretString> reveal_field(vault::UnlockedVault& vault, std::string_view record_id,
                                       std::string_view field_id, RevealPurpose purpose) {
    auto revealed = reveal_typed(vault, record_id, field_id, purpose);
    if (!revealed) return tl::unexpected(revealed.error());
    return std::move(revealed->value);
}

VaultResult<SecretString> copy_value(vault::UnlockedVault& vault, std::string_view record_id,
                                     std::string_view field_id) {
    auto revealed = reveal_typed(vault, record_id, field_id, RevealPurpose::Copy);
    if (!revealed) return tl::unexpected(revealed.error());
    // The copy event is already written here, so a TOTP field whose value yields no code still
    // leaves one behind.
    if (revealed->field_type != "totp_secret") return std::move(revealed->value);
    auto code = code_of(revealed->value);
    if (!code) return tl::unexpected(code.error());
    return SecretString(code->code);
}

VaultResult<TotpCode> totp_code(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_id) {
    auto secret = reveal_field(vault, record_id, field_id, RevealPurpose::Totp);
    if (!secret) return tl::unexpected(secret.error());
    return code_of(*secret);
}

}  // namespace qf::records
