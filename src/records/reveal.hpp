// The one way a field's value leaves the core outside a record view: reveal it, copy it or compute
// a one-time code from it, behind the re-authentication gate when the vault asks for it, and
// audited.
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "crypto/totp.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// What the value is wanted for: a copy is audited as "field_copied", everything else as
// "field_revealed".
enum class RevealPurpose { Reveal, Copy, Totp };

// The field's value, sensitive or not. With the setting reauthForReveal on, a call after the
// vault's re-authentication deadline fails with "REAUTH_REQUIRED" before anything is decrypted or
// written. The event ({"fieldType": the field's type}) is written after the value opened; if it
// cannot be written the value is withheld. Nothing else changes.
VaultResult<SecretString> reveal_field(vault::UnlockedVault& vault, std::string_view record_id,
                                       std::string_view field_id, RevealPurpose purpose);

// What a copy of the field puts on the clipboard, read through a reveal for the purpose "copy":
// its value, except for a field holding a TOTP secret, whose current code is copied (the secret
// itself never reaches the clipboard; a value that is not a valid secret is "INVALID_INPUT").
VaultResult<SecretString> copy_value(vault::UnlockedVault& vault, std::string_view record_id,
                                     std::string_view field_id);

// The current code (6 digits, 30 seconds, SHA-1) of a field holding a TOTP secret, read through a
// reveal for the purpose "totp"; a value that is not a valid secret is "INVALID_INPUT".
VaultResult<TotpCode> totp_code(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_id);

// The two halves of every reveal, for values that are not a field of the record as it stands (an
// earlier version's, a side of a synchronisation conflict's): the re-authentication gate, passed
// before anything is opened, and the event of the record's value revealed (or copied), written
// once the value opened. A value whose event cannot be stored for a full disk is still given.
VaultResult<void> check_reveal_gate(vault::UnlockedVault& vault);
VaultResult<void> audit_reveal(vault::UnlockedVault& vault, std::string_view record_id, std::string_view field_type,
                               RevealPurpose purpose);

// One field's value in an earlier version of the record, the field named by its position in that
// version (as revision_content names it): "RECORD_NOT_FOUND" for no such version or position.
// Gated and audited as a reveal of the record's own field.
VaultResult<SecretString> reveal_revision_field(vault::UnlockedVault& vault, std::string_view record_id,
                                                std::int64_t revision_number, std::string_view field_id);

}  // namespace qf::records
