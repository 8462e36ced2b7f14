#include "src/records/reveal.hpp"
#include "base/clock.hpp"

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/events.hpp"
#include "src/database/database.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/storage.hpp"
#include "src/vault/reauth.hpp"
#include "src/vault/settings.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {

VaultResult<SecretString> reveal_field(vault::UnlockedVault& vault, std::string_view record_id,
                                       std::string_view field_id, RevealPurpose purpose) {
    auto settings = vault::load_settings(vault.conn, vault.vault_id);
    if (!settings) return tl::unexpected(settings.error());
    if (settings->reauthForReveal) {
        if (auto gate = vault::require_recent_reauth(vault); !gate) return tl::unexpected(gate.error());
    }
    auto key = unwrap_record_key(vault, record_id);
    if (!key) return tl::unexpected(key.error());
    auto field = read_field(vault.conn, record_id, field_id);
    if (!field) return tl::unexpected(field.error());
    if (!*field) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    auto value = open_field(*key, vault.vault_id, record_id, field_id, FieldPart::Value, (*field)->value);
    if (!value) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));

    const bool copy = purpose == RevealPurpose::Copy;
    audit::Details details(audit_details::FieldRevealed{(*field)->type});
    if (auto r = record_event(vault, record_id, copy ? audit::events::field_copied : audit::events::field_revealed,
                              copy ? "Sensitive value copied" : "Sensitive value revealed", std::move(details));
        !r && r.error().code() != ErrorCode::StorageFull)
        return tl::unexpected(r.error());
    // On a full disk the value is still shown: the event cannot be stored, and refusing would keep
    // the user from their own data exactly when they may need it to mend things.
    return std::move(*value);
}

VaultResult<TotpCode> totp_code(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_id) {
    auto secret = reveal_field(vault, record_id, field_id, RevealPurpose::Totp);
    if (!secret) return tl::unexpected(secret.error());
    auto code = totp::totp_at(secret->view(), 6, 30, 0, clock::now_unix());
    if (!code) return tl::unexpected(errors::from_crypto(code.error()));
    return std::move(*code);
}

}  // namespace qf::records
