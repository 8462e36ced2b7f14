/*
 * Adds, previews and deletes a record's attachments, keeping two stores in step: the database row
 * and the encrypted blob file. An add writes the blob first and then commits the row, so a newly
 * committed row already has its file; a delete commits the row's removal first and then removes
 * the file. Both write their audit event in the row's transaction and refresh the record's search
 * entry after the commit. The attachment's own key seals the content, while the vault's
 * attachments key seals the meta and wraps that key.
 */
#include "src/attachments/operations.hpp"
#include "base/clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "crypto/keys.hpp"
#include "base/uuid.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/attachments/content.hpp"
#include "base/files.hpp"
#include "src/database/database.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::attachments {
namespace {

// A failed lookup keeps its own error; only a lookup that worked and found nothing becomes
// RecordNotFound.
VaultResult<void> require_record(vault::UnlockedVault& vault, std::string_view record_id) {
    auto found = records::record_exists(vault.conn, vault.vault_id, record_id);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return {};
}

// The last component of the path when it is valid UTF-8, otherwise "attachment".
std::string display_name_of(const std::filesystem::path& source) {
    // A path ending in a slash has an empty last component, so "/tmp/docs/" takes the fallback
    // name.
    std::string name = source.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "attachment";
    return name;
}

VaultResult<Bytes> seal_meta(const Key32& key, const Bytes& aad, std::string_view text) {
    auto sealed = aead::seal_str(key, aad, text);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

}  // namespace

// The associated data ties a sealed meta to its ids, so whoever opens it must pass the same three;
// one moved to another row does not open.
Bytes meta_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id) {
    return aad::context(
        {{"vault", vault_id}, {"record", record_id}, {"attachment", attachment_id}, {"part", "meta"}});
}

VaultResult<AttachmentView> add_attachment(vault::UnlockedVault& vault, std::string_view record_id,
                                           const std::filesystem::path& source_path) {
    if (auto found = require_record(vault, record_id); !found) return tl::unexpected(found.error());
    auto settings = vault::load_settings(vault.conn, vault.vault_id);
    if (!settings) return tl::unexpected(settings.error());
    const std::uint64_t limit = settings->attachment_limit_bytes();
    auto opened = files::open_regular(source_path);
    if (!opened) return tl::unexpected(opened.error());
    // Refuses a file already known to be too large before anything is written. A stated size of 0
    // passes here, so the same limit goes to the writer, which applies it to the bytes it reads.
    if (opened->size > limit) return tl::unexpected(VaultError(ErrorCode::AttachmentTooLarge));
    const files::Fd& source = opened->fd;

    const std::string name = display_name_of(source_path);
    // The id is made before the blob is written, because the file's name and each chunk's
    // associated data are built from it.
    const std::string id = uuid::new_v4_string();
    const std::string ref = vault::blob_ref_for(id);
    // The size stored is what was read: a file's stated size can be wrong (0 for many files the
    // system makes up as they are read) or change while it is read.
    auto blob = write_blob_file_from(vault::blob_path(vault.vault_dir, ref), vault.vault_id, id, source.get(), limit);
    if (!blob) return tl::unexpected(blob.error());
    const std::uint64_t size = blob->size;

    const std::optional<std::string_view> mime = guess_mime(name);
    const std::string now = clock::now_rfc3339();
    const Key32& domain_key = vault.keys.domain(vault::Domain::Attachments);
    const AttachmentMeta meta{blob->plain_hash, blob->chunks,
                              mime ? std::optional<std::string>(*mime) : std::nullopt};
    auto meta_enc = seal_meta(domain_key, meta_aad(vault.vault_id, record_id, id), contracts::to_json(meta));
    if (!meta_enc) return tl::unexpected(meta_enc.error());
    // Only the wrapped form of the attachment's key goes into the row; read_blob_streamed unwraps
    // it with the same three ids.
    auto wrapped = keys::wrap_key(domain_key, blob->key, records::attachment_key_aad(vault.vault_id, record_id, id));
    if (!wrapped) return tl::unexpected(errors::from_crypto(wrapped.error()));

    records::NewAttachment row{id,
                               std::string(record_id),
                               name,
                               mime ? std::optional<std::string>(*mime) : std::nullopt,
                               static_cast<std::int64_t>(size),
                               blob->cipher_hash,
                               std::move(*meta_enc),
                               ref,
                               keys::wrapped_to_bytes(*wrapped),
                               now};
    {
        // The row and its audit event commit together; without them the blob file is removed, so
        // a failed add leaves nothing and a retry makes no second attachment.
        const std::filesystem::path blob_file = vault::blob_path(vault.vault_dir, ref);
        // The error_code overload reports a failed removal without throwing, and that result is
        // ignored so that the caller gets the error that stopped the add.
        const auto fail = [&blob_file](const VaultError& e) {
            std::error_code ignored;
            std::filesystem::remove(blob_file, ignored);
            return tl::unexpected(e);
        };
        // Begun only now that the blob is written, so this transaction is not held open while a
        // large file is read and sealed.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return fail(tx.error());
        if (auto inserted = records::insert_attachment_row(vault, row); !inserted) return fail(inserted.error());
        audit::Details details(audit_details::AttachmentAdded{size});
        if (auto r = audit::append(vault.audit_log(),
                                   {audit::events::attachment_added, "Attachment added", record_id, std::move(details)});
            !r)
            return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    if (auto r = records::refresh_index_entry(vault, record_id); !r) return tl::unexpected(r.error());

    AttachmentView view;
    view.id = id;
    view.recordId = std::string(record_id);
    view.displayName = name;
    if (mime) view.mimeType = std::string(*mime);
    view.sizeBytes = static_cast<std::int64_t>(size);
    view.createdAt = now;
    return view;
}

VaultResult<Preview> preview(vault::UnlockedVault& vault, std::string_view attachment_id) {
    auto ref = records::load_blob_ref(vault, attachment_id);
    if (!ref) return tl::unexpected(ref.error());
    // The recorded size is tested, so a large blob is refused without being opened; exactly
    // 10,485,760 bytes still passes.
    if (ref->size_bytes > preview_limit_bytes)
        return tl::unexpected(VaultError::invalid_input("attachment too large to preview"));
    auto content = read_blob(vault, attachment_id);
    if (!content) return tl::unexpected(content.error());

    auto view = records::load_attachment_view(vault, attachment_id);
    if (!view) return tl::unexpected(view.error());
    Preview out;
    if (*view) out.mime_type = std::move((*view)->mimeType);
    // Base64 makes 4 characters of every 3 bytes begun, so the largest preview, 10,485,760 bytes,
    // becomes 13,981,016 characters.
    std::string encoded = b64::serialize(content->plaintext);
    out.base64 = SecretString(encoded);
    // A plain string does not wipe itself when freed, and this one held the whole content in
    // readable form.
    secure_wipe(encoded.data(), encoded.size());
    return out;
}

VaultResult<void> delete_attachment(vault::UnlockedVault& vault, std::string_view attachment_id) {
    // Loaded before the row goes, since the file's name and the record id are needed after the
    // deletion.
    auto ref = records::load_blob_ref(vault, attachment_id);
    if (!ref) return tl::unexpected(ref.error());
    // Tested before the transaction, so a malformed reference changes nothing and does not reach
    // the removal below.
    if (!vault::is_valid_blob_ref(ref->blob_ref))
        return tl::unexpected(VaultError::vault_corrupt("attachment blob reference"));

    {
        // The row and its audit event commit together; the file goes once they have.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        // The file is untouched until the commit, so a failure in this block does not cost the
        // attachment its content.
        if (auto removed = records::delete_attachment_row(vault, attachment_id); !removed) return removed;
        if (auto r = audit::append(vault.audit_log(),
                                   {audit::events::attachment_deleted, "Attachment permanently deleted", ref->record_id});
            !r)
            return r;
        if (auto r = tx->commit(); !r) return r;
    }

    const std::filesystem::path file = vault::blob_path(vault.vault_dir, ref->blob_ref);
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::filesystem::remove(file, ec);
        if (ec) return tl::unexpected(errors::from_io(ec));
    }
    return records::refresh_index_entry(vault, ref->record_id);
}

}  // namespace qf::attachments
