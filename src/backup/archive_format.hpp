// The encrypted backup archive: a ZIP file holding "manifest.json" (in clear, authenticated by a MAC
// under the backup key), "payload.qfenc" (the rows of the vault's tables, sealed in 1 MiB chunks)
// and "blobs/<blob ref>" (the attachment files, already encrypted, copied as they are).
//
// Everything sealed or authenticated depends on the backup key, derived with Argon2id from the
// backup passphrase and the manifest's salt and parameters; the payload carries the vault's master
// key sealed under it, so a restore needs only the archive and that passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/contract.hpp"
#include "contracts/stored.hpp"
#include "crypto/kdf.hpp"
#include "src/rows/rows.hpp"
#include "src/vault/vault.hpp"

namespace qf::backup {

inline constexpr std::string_view manifest_entry = "manifest.json";
inline constexpr std::string_view payload_entry = "payload.qfenc";
inline constexpr std::string_view blobs_prefix = "blobs/";
inline constexpr std::uint32_t format_version = 1;
inline constexpr std::uint32_t encryption_version = 1;
inline constexpr std::size_t payload_chunk_bytes = 1'048'576;

// What every reader of an archive accepts at most. Nothing of an archive is held whole, so no
// limit caps the vault: the payload entry may be as long as its chunks need, and each blob entry
// as long as the blob file of its attachment row's size (blob_entry_limit). The defaults are the
// program's; tests narrow them to show each one at work.
struct Limits {
    // Entries beyond one per attachment the manifest counts (entries of other names are ignored).
    std::uint64_t entries = 60'000;
    std::uint64_t manifest_bytes = 1'048'576;
    std::uint64_t frame_bytes = 3'145'728;
    // One row of the bundle (or its backup envelope) as text: the largest the program writes is a
    // revision of a record at the record limits (200 fields of 100 KiB, which JSON escaping can
    // make six times longer), sealed and in Base64.
    std::uint64_t row_bytes = 268'435'456;
};

// The longest payload entry a manifest of `chunks` chunks allows.
std::uint64_t payload_entry_limit(std::uint32_t chunks, const Limits& limits) noexcept;
// The longest blob entry an attachment row allows: the blob file of its size_bytes (of one chunk
// when that is no positive integer).
std::uint64_t blob_entry_limit(const rows::RowObject& attachment_row);

// Row counts of the backed-up tables, as a preview shows them; covered by the MAC.
struct Counts {
    std::uint32_t records = 0;
    std::uint32_t folders = 0;
    std::uint32_t tags = 0;
    std::uint32_t attachments = 0;
    std::uint32_t revisions = 0;
    std::uint32_t audit_events = 0;
    // Attachment rows whose blob file was gone when the backup was made, so that the archive holds
    // no entry for them; none when there were none. Covered by the MAC when set, so that a reader
    // can tell an entry removed since from one that was never there.
    std::optional<std::uint32_t> missing_attachments;
    bool operator==(const Counts&) const = default;
};

struct Manifest {
    std::uint32_t format_version = 0;
    std::string app_version;
    std::string vault_id;
    std::string backup_id;
    std::string created_at;
    std::uint32_t encryption_version = 0;
    KdfParams kdf;
    Bytes salt;
    std::uint32_t payload_chunks = 0;
    std::string payload_hash;
    Counts counts;
    std::string mac;
    bool operator==(const Manifest&) const = default;
};

// The plaintext of the payload: the thirteen tables in backup order, then the backup envelope (the
// compact JSON of a "recovery" key envelope sealed with the backup key), as byte values.
struct Bundle {
    std::vector<rows::RowObject> vault_meta, key_envelopes, domain_keys, folders, tags, records,
        record_fields, record_tags, attachments, record_revisions, audit_events, devices, security_findings;
    std::optional<Bytes> backup_envelope;
    bool operator==(const Bundle&) const = default;

    // The rows of a table of the bundle by its name, or nullptr.
    std::vector<rows::RowObject>* table(std::string_view name) noexcept;
    const std::vector<rows::RowObject>* table(std::string_view name) const noexcept;
};

// The manifest as written: pretty-printed with two-space indentation.
std::string manifest_to_json(const Manifest& manifest);
// "manifest: <reader message>" on failure (keys not listed are ignored, a key given twice is not).
VaultResult<Manifest> read_manifest(ByteView text);

// The compact JSON of the bundle, in a buffer that wipes itself.
SecretString bundle_to_json(const Bundle& bundle);
// The whole text read by the streaming reader (bundle_reader.hpp), rows gathered into the bundle:
// "bundle decode: <reader message>" on failure.
VaultResult<Bundle> read_bundle(ByteView text, const Limits& limits = {});

// What a manifest's MAC covers. Backups are written with AllCounts; RecordsOnly is the form of
// earlier backups, which still open: their other counts are checked against the payload instead.
enum class MacForm { AllCounts, RecordsOnly };

// Keyed BLAKE3 under the backup key over the associated-data encoding of format_version, vault_id,
// backup_id, created_at, payload_chunks, payload_hash and counts.records, then (AllCounts) the
// other counts; the mac field is not read.
std::string manifest_mac(const Key32& backup_key, const Manifest& manifest, MacForm form = MacForm::AllCounts);
// The form under which the manifest's mac verifies, if any.
std::optional<MacForm> verified_mac_form(const Key32& backup_key, const Manifest& manifest);

// ("backup", backup id), ("chunk", index), ("last", "1" or "0").
Bytes payload_chunk_aad(std::string_view backup_id, std::uint32_t index, bool last);

// A blob entry's name once its leading "blobs/" is removed: the rule of the attachment blob
// references, one function for both.
inline constexpr auto& is_blob_name = vault::is_valid_blob_ref;

// The name with every leading repetition of "blobs/" removed.
std::string_view strip_blob_prefixes(std::string_view entry_name) noexcept;

}  // namespace qf::backup

namespace qf::contracts {
template <>
inline constexpr auto contract<backup::Counts> =
    Contract{"Counts",
             Unknown::Ignore,
             F("records", &backup::Counts::records),
             F("folders", &backup::Counts::folders),
             F("tags", &backup::Counts::tags),
             F("attachments", &backup::Counts::attachments),
             F("revisions", &backup::Counts::revisions),
             F("audit_events", &backup::Counts::audit_events),
             F("missing_attachments", &backup::Counts::missing_attachments)};

template <>
inline constexpr auto contract<backup::Manifest> =
    Contract{"Manifest",
             Unknown::Ignore,
             F("format_version", &backup::Manifest::format_version),
             F("app_version", &backup::Manifest::app_version),
             F("vault_id", &backup::Manifest::vault_id),
             F("backup_id", &backup::Manifest::backup_id),
             F("created_at", &backup::Manifest::created_at),
             F("encryption_version", &backup::Manifest::encryption_version),
             F("kdf", &backup::Manifest::kdf),
             F("salt", &backup::Manifest::salt, base64),
             F("payload_chunks", &backup::Manifest::payload_chunks),
             F("payload_hash", &backup::Manifest::payload_hash),
             F("counts", &backup::Manifest::counts),
             F("mac", &backup::Manifest::mac)};

template <>
inline constexpr auto contract<backup::Bundle> =
    Contract{"Bundle",
             Unknown::Ignore,
             F("vault_meta", &backup::Bundle::vault_meta, rows::row_list),
             F("key_envelopes", &backup::Bundle::key_envelopes, rows::row_list),
             F("domain_keys", &backup::Bundle::domain_keys, rows::row_list),
             F("folders", &backup::Bundle::folders, rows::row_list),
             F("tags", &backup::Bundle::tags, rows::row_list),
             F("records", &backup::Bundle::records, rows::row_list),
             F("record_fields", &backup::Bundle::record_fields, rows::row_list),
             F("record_tags", &backup::Bundle::record_tags, rows::row_list),
             F("attachments", &backup::Bundle::attachments, rows::row_list),
             F("record_revisions", &backup::Bundle::record_revisions, rows::row_list),
             F("audit_events", &backup::Bundle::audit_events, rows::row_list),
             F("devices", &backup::Bundle::devices, rows::row_list),
             F("security_findings", &backup::Bundle::security_findings, rows::row_list),
             F("backup_envelope", &backup::Bundle::backup_envelope)};
}  // namespace qf::contracts
