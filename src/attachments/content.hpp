// An attachment's content read back from its blob file, whole or chunk by chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "src/attachments/blob_file.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::attachments {

struct BlobContent {
    SecretBytes plaintext;
    std::string record_id;
};

// The whole content of an attachment. Besides the errors of records::load_blob_ref and read_blob_file:
// "VAULT_CORRUPT" ("attachment key parse"), "ATTACHMENT_DECRYPT_FAILED" (the key does not unwrap),
// "VAULT_CORRUPT" (a stored reference that does not name a file inside "blobs").
VaultResult<BlobContent> read_blob(vault::UnlockedVault& vault, std::string_view attachment_id);

// read_blob chunk by chunk (blob_file.hpp's read_blob_chunks, with its pool); gives the record id.
VaultResult<std::string> read_blob_streamed(vault::UnlockedVault& vault, std::string_view attachment_id,
                                            const ChunkSink& sink, BufferPool* pool = nullptr);

}  // namespace qf::attachments
