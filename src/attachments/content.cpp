/*
 * Reads an attachment back through a chain of keys: its row gives the wrapped key and the blob's
 * name, the vault's attachments key unwraps the attachment's own key, and that key opens the
 * chunks. The streamed read hands each chunk to a sink. The whole read is the streamed one with a
 * sink that gathers the chunks.
 */
#include "src/attachments/content.hpp"

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "src/attachments/blob_file.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::attachments {

VaultResult<std::string> read_blob_streamed(vault::UnlockedVault& vault, std::string_view attachment_id,
                                            const ChunkSink& sink, BufferPool* pool) {
    auto ref = records::load_blob_ref(vault, attachment_id);
    if (!ref) return tl::unexpected(ref.error());
    auto wrapped = keys::wrapped_from_bytes(ref->wrapped_key);
    if (!wrapped) return tl::unexpected(VaultError::vault_corrupt("attachment key parse"));
    auto key = keys::unwrap_key(vault.keys.domain(vault::Domain::Attachments), *wrapped,
                                records::attachment_key_aad(vault.vault_id, ref->record_id, attachment_id));
    if (!key) return tl::unexpected(VaultError(ErrorCode::AttachmentDecryptFailed));
    // The reference becomes part of a file path, so it is checked before the path is built.
    if (!vault::is_valid_blob_ref(ref->blob_ref)) return tl::unexpected(VaultError::vault_corrupt("attachment blob reference"));
    auto read = read_blob_chunks(vault::blob_path(vault.vault_dir, ref->blob_ref), *key, vault.vault_id, attachment_id, sink, pool);
    if (!read) return tl::unexpected(read.error());
    return std::move(ref->record_id);
}

VaultResult<BlobContent> read_blob(vault::UnlockedVault& vault, std::string_view attachment_id) {
    SecretBytes plaintext;
    BufferPool pool;
    auto record_id = read_blob_streamed(
        vault, attachment_id,
        [&](ChunkBytes plain) -> VaultResult<void> {
            // Chunks arrive in order, so appending rebuilds the content; if a later one fails,
            // this partial copy is dropped with the function.
            plaintext.insert(plaintext.end(), plain.begin(), plain.end());
            pool.give(std::move(plain));
            return {};
        },
        &pool);
    if (!record_id) return tl::unexpected(record_id.error());
    return BlobContent{std::move(plaintext), std::move(*record_id)};
}

}  // namespace qf::attachments
