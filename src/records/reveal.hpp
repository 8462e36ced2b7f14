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

}  // namespace qf::records
