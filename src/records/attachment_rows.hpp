// Attachment rows: locating an attachment's blob and key, and listing a record's attachments as
// views. Names and MIME types are sealed under the "attachments" domain key; the attachment key is
// wrapped under it too, bound to the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"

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

AttachmentView attachment_view_from_row(const vault::UnlockedVault& vault, std::string attachment_id,
                                        std::string record_id, ByteView display_name_enc,
                                        const std::optional<Bytes>& mime_type_enc, std::int64_t size_bytes,
                                        std::string created_at);

}  // namespace qf::records
