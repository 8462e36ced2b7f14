// Record content keys and the associated data of a record's sealed columns. Every sealed value
// names the vault, the record and, for fields, the field and the part, so that a value moved to
// another place does not open:
//   records.wrapped_content_key  under "record_content": ("vault"), ("record_key", record id)
//   records.title_enc            under "record_metadata": ("vault"), ("record"), ("part", "title")
//   record_fields.label_enc      under the content key: ("vault"), ("record"), ("field"), ("part", "label")
//   record_fields.value_enc      under the content key: ("vault"), ("record"), ("field"), ("part", "value")
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/keys.hpp"
#include "base/error.hpp"
#include "src/vault/key_hierarchy.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

enum class FieldPart { Label, Value };

Bytes record_key_aad(std::string_view vault_id, std::string_view record_id);
Bytes title_aad(std::string_view vault_id, std::string_view record_id);
Bytes field_aad(std::string_view vault_id, std::string_view record_id, std::string_view field_id, FieldPart part);

// The record's content key from its parsed wrapped form, or nothing when it does not unwrap.
std::optional<Key32> content_key_from_wrapped(const vault::VaultKeys& keys, std::string_view vault_id,
                                              std::string_view record_id, const WrappedKey& wrapped);

// The content key of a record of the open vault. "RECORD_NOT_FOUND" (no such record in this vault),
// "VAULT_CORRUPT" ("record key parse"), "RECORD_DECRYPT_FAILED" (it does not unwrap).
VaultResult<Key32> unwrap_record_key(vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
