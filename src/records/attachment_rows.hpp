// The attachments' rows, which belong to the record store as the record's other rows do: locating
// an attachment's blob and key, listing a record's attachments as views, writing and deleting a
// row. Names and MIME types are sealed under the "attachments" domain key; the attachment key is
// wrapped under it too, bound to the record. The blob files themselves are the attachments module's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/records/stored_record.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// ("vault"), ("record"), ("attachment_key", attachment id).
Bytes attachment_key_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id);
// ("vault"), ("record"), ("attachment"), ("part", "name").
Bytes name_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id);
// ("vault"), ("attachment"), ("part", "mime"): no record id.
Bytes mime_aad(std::string_view vault_id, std::string_view attachment_id);

struct BlobRef {
    std::string record_id;
    std::string blob_ref;
    Bytes wrapped_key;
    std::int64_t size_bytes = 0;
};

// A live attachment of a record of this vault (active, archived or trashed); "RECORD_NOT_FOUND".
VaultResult<BlobRef> load_blob_ref(vault::UnlockedVault& vault, std::string_view attachment_id);

// The record's live attachments, oldest first. Names that do not open show as "(unreadable)" and
// types that do not open as none; only a database failure fails the call.
VaultResult<std::vector<AttachmentView>> list_views(vault::UnlockedVault& vault, std::string_view record_id);
// The same views of attachments already read (in row order).
std::vector<AttachmentView> attachment_views(const vault::UnlockedVault& vault, std::string_view record_id,
                                             const std::vector<StoredAttachment>& attachments);
// The view of one live attachment, opened as list_views does; nothing when there is none.
VaultResult<std::optional<AttachmentView>> load_attachment_view(vault::UnlockedVault& vault,
                                                                std::string_view attachment_id);

// A new attachments row; the name and type are sealed here, the rest is stored as given.
struct NewAttachment {
    std::string id;
    std::string record_id;
    std::string display_name;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes = 0;
    std::string cipher_hash;
    Bytes meta_enc;
    std::string blob_ref;
    Bytes wrapped_key;
    std::string created_at;
};
VaultResult<void> insert_attachment_row(vault::UnlockedVault& vault, const NewAttachment& attachment);
VaultResult<void> delete_attachment_row(vault::UnlockedVault& vault, std::string_view attachment_id);

}  // namespace qf::records
