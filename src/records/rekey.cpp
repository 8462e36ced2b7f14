/*
 * Replaces a record's content key with a fresh random one. Each label and value is opened with the
 * old key, sealed with the new one and written back; then the new key is wrapped and stored, and
 * the change is queued for synchronisation. These writes share one transaction, because fields
 * sealed under one key are unreadable beside the other. The title is left alone, as it opens with
 * the vault's keys.
 */
#include "src/records/rekey.hpp"

#include "crypto/aead.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/storage.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"
#include "src/records/sync_queue.hpp"

namespace qf::records {
namespace {

VaultResult<Bytes> reseal(const Key32& old_key, const Key32& new_key, std::string_view vault_id,
                          std::string_view record_id, std::string_view field_id, FieldPart part, ByteView sealed) {
    auto text = open_field(old_key, vault_id, record_id, field_id, part, sealed);
    if (!text) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    // The associated data is the same as for the old seal: only the key changes, so the text stays
    // bound to its record, field and part.
    auto fresh = aead::seal_str(new_key, field_aad(vault_id, record_id, field_id, part), text->view());
    if (!fresh) return tl::unexpected(errors::from_crypto(fresh.error()));
    return std::move(*fresh);
}

}  // namespace

VaultResult<void> rekey_record(vault::UnlockedVault& vault, std::string_view record_id) {
    auto old_key = unwrap_record_key(vault, record_id);
    if (!old_key) return tl::unexpected(old_key.error());
    const Key32 new_key = Key32::random();
    auto fields = read_fields(vault.conn, record_id);
    if (!fields) return tl::unexpected(fields.error());

    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    for (SealedField& field : *fields) {
        if (field.label) {
            auto label = reseal(*old_key, new_key, vault.vault_id, record_id, field.id, FieldPart::Label, *field.label);
            if (!label) return tl::unexpected(label.error());
            field.label = std::move(*label);
        }
        auto value = reseal(*old_key, new_key, vault.vault_id, record_id, field.id, FieldPart::Value, field.value);
        if (!value) return tl::unexpected(value.error());
        field.value = std::move(*value);
        if (auto r = write_field_seals(vault.conn, field); !r) return r;
    }

    auto wrapped = wrap_content_key(vault.keys, vault.vault_id, record_id, new_key);
    if (!wrapped) return tl::unexpected(wrapped.error());
    auto revision = write_wrapped_key(vault.conn, vault.vault_id, record_id, *wrapped);
    if (!revision) return tl::unexpected(revision.error());
    // No revision means no record row took the key; returning here skips the commit of the field
    // writes above. Otherwise that revision is the one queued.
    if (!*revision) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    if (auto r = queue_record_sync(vault.conn, vault.vault_id, record_id, **revision); !r) return r;
    return tx->commit();
}

}  // namespace qf::records
