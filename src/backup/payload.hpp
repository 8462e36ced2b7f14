// The payload entry of a backup archive: the bundle's compact JSON cut into 1 MiB chunks, each
// sealed under the backup key with its index and a last-chunk flag bound into its associated data,
// and written as frames (a 32-bit little-endian length, then that many bytes of the chunk's sealed
// blob JSON). The payload hash is BLAKE3 over the frame bodies alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/backup/archive_format.hpp"

namespace qf::backup {

struct SealedPayload {
    Bytes frames;
    std::uint32_t chunks = 0;
    std::string hash;
};

// Seals the plaintext (at least one chunk: an empty text gives one empty chunk). A sealing failure
// goes through the cryptographic conversion.
VaultResult<SealedPayload> seal_payload(const Key32& backup_key, std::string_view backup_id, ByteView plaintext);

// Checks the framing, the hash and the count against the manifest before anything is decrypted,
// then opens each chunk in order and returns the plaintext. Refusals are BACKUP_INTEGRITY_FAILED:
// "payload truncated", "payload chunk oversize" (a frame longer than the limit or running past the
// end), "payload hash mismatch", "payload chunk count mismatch", "payload chunk parse", "payload
// decrypt failed".
VaultResult<SecretBytes> open_payload(const Key32& backup_key, const Manifest& manifest, ByteView payload,
                                      const Limits& limits = {});

}  // namespace qf::backup
