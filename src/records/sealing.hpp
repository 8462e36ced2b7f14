// How each of a record's values is sealed and opened: its content key wrapped under the vault's
// keys, its title, and its fields' labels and values under the content key, each bound to where it
// is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/record_types.hpp"
#include "crypto/keys.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

// One record_fields row; the label is absent when the row was stored without one.
struct SealedField {
    std::string id, type;
    std::optional<Bytes> label;
    Bytes value;
    bool sensitive = false;
    std::int64_t sort_order = 0;
    std::string created_at;
};

// --- Associated data of each sealed value -------------------------------------------------------
// Every sealed value names the vault, the record and, for fields, the field and the part, so that a
// value moved to another place does not open:
//   records.wrapped_content_key  under "record_content": ("vault"), ("record_key", record id)
//   records.title_enc            under "record_metadata": ("vault"), ("record"), ("part", "title")
//   record_fields.label_enc      under the content key: ("vault"), ("record"), ("field"), ("part", "label")
//   record_fields.value_enc      under the content key: ("vault"), ("record"), ("field"), ("part", "value")

enum class FieldPart { Label, Value };

Bytes record_key_aad(std::string_view vault_id, std::string_view record_id);
Bytes title_aad(std::string_view vault_id, std::string_view record_id);
Bytes field_aad(std::string_view vault_id, std::string_view record_id, std::string_view field_id, FieldPart part);

// --- Sealing and opening -----------------------------------------------------------------------

// A fresh record's content key wrapped under the "record_content" domain key, as stored.
VaultResult<Bytes> wrap_content_key(const vault::VaultKeys& keys, std::string_view vault_id,
                                    std::string_view record_id, const Key32& content_key);
// The record's content key from its stored wrapped form; "VAULT_CORRUPT" ("record key parse") when it
// does not parse, "RECORD_DECRYPT_FAILED" when it does not unwrap.
VaultResult<Key32> open_content_key(const vault::VaultKeys& keys, std::string_view vault_id,
                                    std::string_view record_id, ByteView wrapped);

// The title under the "record_metadata" domain key.
VaultResult<Bytes> seal_title(const vault::VaultKeys& keys, std::string_view vault_id, std::string_view record_id,
                              std::string_view title);
std::optional<SecretString> open_title(const vault::VaultKeys& keys, std::string_view vault_id,
                                       std::string_view record_id, ByteView sealed);

// A field row with its label and value sealed under the content key; its id is the draft's or new.
VaultResult<SealedField> seal_field(const Key32& content_key, std::string_view vault_id, std::string_view record_id,
                                    const FieldDraft& field, std::string_view created_at);
std::optional<SecretString> open_field(const Key32& content_key, std::string_view vault_id, std::string_view record_id,
                                       std::string_view field_id, FieldPart part, ByteView sealed);

}  // namespace qf::records
