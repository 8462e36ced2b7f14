// The wanted content of a record and its fields, the fixed vocabularies of record and field types,
// and the one check every draft passes before anything is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/record_types.hpp"

namespace qf::records {


// The types the interface's item templates use; a type is never removed, so every stored record
// keeps reading as valid.
inline constexpr std::array<std::string_view, 21> record_types{
    "login",          "secure_note",         "payment_card",    "identity",
    "software_licence", "ssh_key",           "api_credential",  "database_credential",
    "wifi_credential", "server_credential",  "totp",            "recovery_codes",
    "document",       "photo",               "generic_secret",  "custom",
    "passkey",        "oauth_app",           "openpgp_key",     "certificate",
    "crypto_recovery"};

inline constexpr std::array<std::string_view, 20> field_types{
    "text",   "concealed", "username",    "password",  "url",     "email",   "phone",  "date",
    "number", "multiline", "totp_secret", "key_value", "file_ref", "boolean", "select", "custom",
    "private_key", "recovery_phrase", "pin", "cvv"};

// The field types whose value is a secret whatever the draft says.
inline constexpr std::array<std::string_view, 7> always_sensitive_field_types{
    "concealed", "password", "totp_secret", "private_key", "recovery_phrase", "pin", "cvv"};

inline constexpr std::size_t max_title_chars = 500;
inline constexpr std::size_t max_fields = 200;
inline constexpr std::size_t max_label_chars = 200;
inline constexpr std::size_t max_value_bytes = 102'400;

// Exact, case-sensitive membership of the two vocabularies.
bool is_record_type(std::string_view text) noexcept;
bool is_field_type(std::string_view text) noexcept;

// Whether a field is stored as sensitive: when its draft asks for it, and always for the types of
// always_sensitive_field_types.
bool is_sensitive(const FieldDraft& field) noexcept;

// The title as it is stored: without Unicode White_Space at either end.
std::string stored_title(const RecordDraft& draft);

// Checks the record type, the title's length after trimming, the number of fields and each field's
// type, value size and label length, in that order; the first failure is returned as
// "INVALID_INPUT" with a detail that names it.
VaultResult<void> validate_draft(const RecordDraft& draft);

}  // namespace qf::records
