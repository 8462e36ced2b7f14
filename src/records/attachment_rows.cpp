#include "src/records/attachment_rows.hpp"

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/database/database.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {

Bytes attachment_key_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"attachment_key", attachment_id}});
}

Bytes name_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"attachment", attachment_id}, {"part", "name"}});
}

Bytes mime_aad(std::string_view vault_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"attachment", attachment_id}, {"part", "mime"}});
}

VaultResult<BlobRef> load_blob_ref(vault::UnlockedVault& vault, std::string_view attachment_id) {
    auto select = database::Statement::prepare(
        vault.conn,
        "SELECT a.record_id, a.blob_ref, a.wrapped_key, a.size_bytes FROM attachments a "
        "JOIN records r ON r.id = a.record_id WHERE a.id = ?1 AND a.deleted_at IS NULL AND r.vault_id = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, attachment_id).bind_text(2, vault.vault_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return BlobRef{select->text(0), select->text(1), select->blob(2), select->int64(3)};
}

AttachmentView attachment_view_from_row(const vault::UnlockedVault& vault, std::string attachment_id,
                                        std::string record_id, ByteView display_name_enc,
                                        const std::optional<Bytes>& mime_type_enc, std::int64_t size_bytes,
                                        std::string created_at) {
    const Key32& key = vault.keys.domain(vault::Domain::Attachments);
    AttachmentView view;
    auto name = aead::open_str(key, name_aad(vault.vault_id, record_id, attachment_id), display_name_enc);
    view.displayName = name ? std::string(name->view()) : std::string("(unreadable)");
    if (mime_type_enc) {
        auto mime = aead::open_str(key, mime_aad(vault.vault_id, attachment_id), *mime_type_enc);
        if (mime) view.mimeType = std::string(mime->view());
    }
    view.id = std::move(attachment_id);
    view.recordId = std::move(record_id);
    view.sizeBytes = size_bytes;
    view.createdAt = std::move(created_at);
    return view;
}

VaultResult<std::vector<AttachmentView>> list_views(vault::UnlockedVault& vault, std::string_view record_id) {
    auto select = database::Statement::prepare(
        vault.conn,
        "SELECT id, record_id, display_name_enc, mime_type_enc, size_bytes, created_at FROM attachments "
        "WHERE record_id = ?1 AND deleted_at IS NULL ORDER BY created_at ASC");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id);
    std::vector<AttachmentView> out;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        out.push_back(attachment_view_from_row(vault, select->text(0), select->text(1), select->blob(2),
                                               select->opt_blob(3), select->int64(4), select->text(5)));
    }
}

}  // namespace qf::records
