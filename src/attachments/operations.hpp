// What a user does with a record's files: add one from the disk, preview it, export it back to the
// disk in plain, delete it. Each file's content lives in its encrypted blob file (blob_file.hpp);
// its name, type and meta live sealed in its attachments row (rows.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/contract.hpp"
#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::attachments {

// Attachments above this size (by their recorded size) are not previewed.
inline constexpr std::int64_t preview_limit_bytes = 10'485'760;

// The content in standard Base64 and the attachment's MIME type, if it has one.
struct Preview {
    SecretString base64;
    std::optional<std::string> mime_type;
};

// The MIME type of a file name by its extension (the text after the last ".", or the whole name
// without one), compared after ASCII lower-casing; none for an unknown or empty extension.
std::optional<std::string_view> guess_mime(std::string_view file_name) noexcept;

// The sealed meta of an attachment row: {"plain_hash","chunks","mime" (null when none)}.
struct AttachmentMeta {
    std::string plain_hash;
    std::uint32_t chunks = 0;
    std::optional<std::string> mime;
};

// ("vault"), ("record"), ("attachment"), ("part", "meta").
Bytes meta_aad(std::string_view vault_id, std::string_view record_id, std::string_view attachment_id);

// Adds the file at `source_path` to the record, streamed through the blob file's 1 MiB chunks. The
// file is opened first (a symbolic link is not followed, a FIFO does not block) and checked on the
// opened descriptor; its size is the bytes read. "RECORD_NOT_FOUND" for no such record in this
// vault (nothing written); "INVALID_INPUT" ("not a regular file", "symbolic links are not
// followed"); "ATTACHMENT_TOO_LARGE" past the vault's attachment limit (a file of exactly the limit
// is accepted); converted I/O errors. The row and its event commit together; on failure the blob
// file is removed. The record row is not changed; its search entry is refreshed.
VaultResult<AttachmentView> add_attachment(vault::UnlockedVault& vault, std::string_view record_id,
                                           const std::filesystem::path& source_path);

// The whole content of an attachment of at most 10 MiB; "INVALID_INPUT" ("attachment too large to
// preview") above that, before the blob is read. Audits nothing.
VaultResult<Preview> preview(vault::UnlockedVault& vault, std::string_view attachment_id);

// Writes the attachment's plaintext to `dest_path`, decrypted chunk by chunk into a temporary
// owner-only file beside it that replaces the destination only once every chunk has opened; on any
// failure the destination is left as it was. "INVALID_INPUT" ("destination is a directory").
VaultResult<void> export_attachment(vault::UnlockedVault& vault, std::string_view attachment_id,
                                    const std::filesystem::path& dest_path);

// Deletes the row with its audit event (one transaction), then the blob file (one already missing
// is no error), and refreshes the record's search entry. "RECORD_NOT_FOUND" for an attachment that is not there.
VaultResult<void> delete_attachment(vault::UnlockedVault& vault, std::string_view attachment_id);

}  // namespace qf::attachments

namespace qf::contracts {
template <>
inline constexpr auto contract<attachments::AttachmentMeta> =
    Contract{"AttachmentMeta", F("plain_hash", &attachments::AttachmentMeta::plain_hash),
             F("chunks", &attachments::AttachmentMeta::chunks), F("mime", &attachments::AttachmentMeta::mime)};
}  // namespace qf::contracts
