/*
 * Stores attachment metadata as database rows and turns those rows into views the page can show.
 * The display name and MIME type are sealed under the vault's Attachments domain key, bound to ids
 * through associated data. Inserting and viewing build that data with the same helpers, so the two
 * sides must change together. Both ways of reading views, by record and by attachment id, end in
 * one decrypting helper, which tolerates unreadable text, while database errors go back to the
 * caller.
 */
#include "src/records/attachment_rows.hpp"

#include <algorithm>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/database/database.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

VaultResult<Bytes> seal(const Key32& key, const Bytes& aad, std::string_view text) {
    auto sealed = aead::seal_str(key, aad, text);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

// Never fails: a name that does not open becomes "(unreadable)" and a MIME type that does not open
// is left unset, so one damaged row cannot hide the rest of a list. `record_id` must be the row's
// own record, since it is part of the name's associated data; with another id the name would not
// open.
AttachmentView view_of(const vault::UnlockedVault& vault, std::string_view record_id, const StoredAttachment& a) {
    const Key32& key = vault.keys.domain(vault::Domain::Attachments);
    AttachmentView view;
    auto name = aead::open_str(key, name_aad(vault.vault_id, record_id, a.id), a.name_enc);
    view.displayName = name ? std::string(name->view()) : std::string("(unreadable)");
    if (a.mime_enc) {
        auto mime = aead::open_str(key, mime_aad(vault.vault_id, a.id), *a.mime_enc);
        if (mime) view.mimeType = std::string(mime->view());
    }
    view.id = a.id;
    view.recordId = std::string(record_id);
    view.sizeBytes = a.size_bytes;
    view.createdAt = a.created_at;
    return view;
}

}  // namespace

// The label "attachment_key" differs from the "attachment" used for names and MIME types, which
// keeps a wrapped key's context apart from theirs. Changing a label or an id here makes keys
// already wrapped with the old context impossible to open.
Bytes attachment_key_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"attachment_key", attachment_id}});
}

Bytes name_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"attachment", attachment_id}, {"part", "name"}});
}

// Unlike the name's, this context leaves out the record id: an attachment given to another record
// would need its name sealed again, but not its MIME type.
Bytes mime_aad(std::string_view vault_id, std::string_view attachment_id) {
    return aad::context({{"vault", vault_id}, {"attachment", attachment_id}, {"part", "mime"}});
}

// The join ties the attachment to this vault through its record. An unknown id, a row marked
// deleted and a row of another vault all give the same RecordNotFound. The key comes back still
// wrapped.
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

std::vector<AttachmentView> attachment_views(const vault::UnlockedVault& vault, std::string_view record_id,
                                             const std::vector<StoredAttachment>& attachments) {
    // Oldest first; attachments added at the same time stay in row order.
    std::vector<const StoredAttachment*> order;
    order.reserve(attachments.size());
    for (const StoredAttachment& a : attachments) order.push_back(&a);
    // Sorts pointers, so the encrypted columns are not copied and the caller's vector keeps its
    // order. Rows A (10:05), B (10:00) and C (10:05) of one day come out as B, A, C.
    std::stable_sort(order.begin(), order.end(),
                     [](const StoredAttachment* a, const StoredAttachment* b) { return a->created_at < b->created_at; });
    std::vector<AttachmentView> out;
    out.reserve(order.size());
    for (const StoredAttachment* a : order) out.push_back(view_of(vault, record_id, *a));
    return out;
}

VaultResult<std::vector<AttachmentView>> list_views(vault::UnlockedVault& vault, std::string_view record_id) {
    auto rows = read_attachments(vault.conn, record_id);
    if (!rows) return tl::unexpected(rows.error());
    return attachment_views(vault, record_id, *rows);
}

// A missing or deleted row is an empty optional here, not an error as in `load_blob_ref`. The
// record id is read from the row because opening the name needs it.
VaultResult<std::optional<AttachmentView>> load_attachment_view(vault::UnlockedVault& vault,
                                                                std::string_view attachment_id) {
    auto select = database::Statement::prepare(
        vault.conn,
        "SELECT id, display_name_enc, mime_type_enc, size_bytes, created_at, record_id FROM attachments "
        "WHERE id = ?1 AND deleted_at IS NULL");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, attachment_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<AttachmentView>{};
    const StoredAttachment a{select->text(0), select->blob(1), select->opt_blob(2), select->int64(3), select->text(4)};
    return std::optional<AttachmentView>(view_of(vault, select->text(5), a));
}

// Sealing comes before the insert, so a crypto failure writes nothing. `meta_enc` and
// `wrapped_key` are stored as given, so the caller must have encrypted them already.
VaultResult<void> insert_attachment_row(vault::UnlockedVault& vault, const NewAttachment& a) {
    const Key32& key = vault.keys.domain(vault::Domain::Attachments);
    auto name_enc = seal(key, name_aad(vault.vault_id, a.record_id, a.id), a.display_name);
    if (!name_enc) return tl::unexpected(name_enc.error());
    std::optional<Bytes> mime_enc;
    // Without a MIME type the column stays NULL, which `view_of` tells apart from one that fails
    // to open by not trying it.
    if (a.mime_type) {
        auto sealed = seal(key, mime_aad(vault.vault_id, a.id), *a.mime_type);
        if (!sealed) return tl::unexpected(sealed.error());
        mime_enc = std::move(*sealed);
    }
    auto insert = database::Statement::prepare(vault.conn,
                                               "INSERT INTO attachments (id, record_id, display_name_enc, "
                                               "mime_type_enc, size_bytes, cipher_hash, meta_enc, "
                                               "blob_ref, wrapped_key, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                                               "?5, ?6, ?7, ?8, ?9, ?10, ?10)");
    if (!insert) return tl::unexpected(insert.error());
    // Ten values fill eleven columns: ?10 appears twice, so a new row's `updated_at` equals its
    // `created_at`.
    insert->bind_text(1, a.id)
        .bind_text(2, a.record_id)
        .bind_blob(3, *name_enc)
        .bind_opt_blob(4, mime_enc)
        .bind_int(5, a.size_bytes)
        .bind_text(6, a.cipher_hash)
        .bind_blob(7, a.meta_enc)
        .bind_text(8, a.blob_ref)
        .bind_blob(9, a.wrapped_key)
        .bind_text(10, a.created_at);
    return insert->run();
}

// Removes the row outright instead of setting `deleted_at`. The blob that its `blob_ref` names is
// not touched here.
VaultResult<void> delete_attachment_row(vault::UnlockedVault& vault, std::string_view attachment_id) {
    auto remove = database::Statement::prepare(vault.conn, "DELETE FROM attachments WHERE id = ?1");
    if (!remove) return tl::unexpected(remove.error());
    remove->bind_text(1, attachment_id);
    return remove->run();
}

}  // namespace qf::records
