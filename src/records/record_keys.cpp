#include "src/records/record_keys.hpp"

#include "crypto/aad.hpp"
#include "src/database/database.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {

Bytes record_key_aad(std::string_view vault_id, std::string_view record_id) {
    return aad::context({{"vault", vault_id}, {"record_key", record_id}});
}

Bytes title_aad(std::string_view vault_id, std::string_view record_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"part", "title"}});
}

Bytes field_aad(std::string_view vault_id, std::string_view record_id, std::string_view field_id, FieldPart part) {
    return aad::context({{"vault", vault_id},
                         {"record", record_id},
                         {"field", field_id},
                         {"part", part == FieldPart::Label ? "label" : "value"}});
}

std::optional<Key32> content_key_from_wrapped(const vault::VaultKeys& keys, std::string_view vault_id,
                                              std::string_view record_id, const WrappedKey& wrapped) {
    auto key = keys::unwrap_key(keys.domain(vault::Domain::RecordContent), wrapped, record_key_aad(vault_id, record_id));
    if (!key) return std::nullopt;
    return std::move(*key);
}

VaultResult<Key32> unwrap_record_key(vault::UnlockedVault& vault, std::string_view record_id) {
    auto select = database::Statement::prepare(vault.conn,
                                               "SELECT wrapped_content_key FROM records WHERE id = ?1 AND vault_id = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id).bind_text(2, vault.vault_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    auto wrapped = keys::wrapped_from_bytes(select->blob(0));
    if (!wrapped) return tl::unexpected(VaultError::vault_corrupt("record key parse"));
    auto key = content_key_from_wrapped(vault.keys, vault.vault_id, record_id, *wrapped);
    if (!key) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    return std::move(*key);
}

}  // namespace qf::records
