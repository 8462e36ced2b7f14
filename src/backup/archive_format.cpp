/*
 * Turns a backup's manifest and bundle into JSON and back, and builds the byte strings that tie an
 * archive's parts to its backup key. A manifest is parsed in one go, whereas a bundle's text runs
 * through BundleReader, whose rows land in the bundle by way of its table lookup. The MAC
 * functions work on a manifest already in memory. The limit functions turn a declared chunk count
 * or attachment size into the most bytes an archive entry may take.
 */
#include "src/backup/archive_format.hpp"

#include <array>

#include "base/json/write.hpp"
#include "crypto/aad.hpp"
#include "crypto/hashes.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/bundle_reader.hpp"

namespace qf::backup {

namespace {

// Reports each failure under one error code, with the caller's prefix before the reader's own
// message to tell which text was refused.
template <class T>
VaultResult<T> read_with_prefix(ByteView text, std::string_view prefix) {
    auto read = contracts::read_outside_document<T>(text);
    if (!read) return tl::unexpected(VaultError(ErrorCode::BackupIntegrityFailed, std::string(prefix) + read.error()));
    return std::move(*read);
}

}  // namespace

// Shares the lookup with the const overload; the cast takes off only the const that as_const put
// on.
std::vector<rows::RowObject>* Bundle::table(std::string_view name) noexcept {
    return const_cast<std::vector<rows::RowObject>*>(std::as_const(*this).table(name));
}

const std::vector<rows::RowObject>* Bundle::table(std::string_view name) const noexcept {
    // The list must hold each name in rows::TABLES, because read_bundle follows the returned
    // pointer without testing it. A new table needs an entry here and a larger array size.
    const std::array<std::pair<std::string_view, const std::vector<rows::RowObject>*>, 13> tables{{
        {"vault_meta", &vault_meta},
        {"key_envelopes", &key_envelopes},
        {"domain_keys", &domain_keys},
        {"folders", &folders},
        {"tags", &tags},
        {"records", &records},
        {"record_fields", &record_fields},
        {"record_tags", &record_tags},
        {"attachments", &attachments},
        {"record_revisions", &record_revisions},
        {"audit_events", &audit_events},
        {"devices", &devices},
        {"security_findings", &security_findings},
    }};
    for (const auto& [table_name, rows] : tables)
        if (table_name == name) return rows;
    return nullptr;
}

std::string manifest_to_json(const Manifest& manifest) {
    return json::indented(contracts::to_json(manifest), 2);
}

VaultResult<Manifest> read_manifest(ByteView text) { return read_with_prefix<Manifest>(text, "manifest: "); }

SecretString bundle_to_json(const Bundle& bundle) {
    // About the size of a typical row, so that a large vault's text is not copied over and over.
    std::size_t rows = 0;
    // Only these four tables are counted: 1,000 rows among them give 1024 + 256,000 = 257,024
    // bytes.
    for (const auto* list : {&bundle.records, &bundle.record_fields, &bundle.record_revisions, &bundle.audit_events})
        rows += list->size();
    return contracts::to_secret_json(bundle, 1024 + rows * 256);
}

VaultResult<Bundle> read_bundle(ByteView text, const Limits& limits) {
    Bundle bundle;
    BundleReader reader(
        [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
            bundle.table(table)->push_back(std::move(row));
            return {};
        },
        limits.row_bytes);
    // The whole text goes in as one piece. Rows arrive during feed(), but missing tables are
    // noticed only by finish(), so the bundle is returned only after both succeed.
    if (auto fed = reader.feed(text); !fed) return tl::unexpected(fed.error());
    auto envelope = reader.finish();
    if (!envelope) return tl::unexpected(envelope.error());
    bundle.backup_envelope = std::move(*envelope);
    return bundle;
}

std::uint64_t blob_entry_limit(const rows::RowObject& row) {
    const auto size = row.find("size_bytes");
    // The sign is tested before the cast, since -1 would otherwise become the largest 64-bit
    // number and lift the limit.
    const bool counted = size != row.end() && size->second.kind == rows::Cell::Kind::Integer && size->second.integer > 0;
    return attachments::max_blob_file_bytes(counted ? static_cast<std::uint64_t>(size->second.integer) : 0);
}

std::uint64_t payload_entry_limit(std::uint32_t chunks, const Limits& limits) noexcept {
    // With the default frame_bytes, 3 chunks allow 3 * 3,145,732 = 9,437,196 bytes, and even the
    // largest 32-bit chunk count stays within 64 bits.
    return static_cast<std::uint64_t>(chunks) * (4 + limits.frame_bytes);
}

// The names, order and number text of the pairs are part of the format: a change to them would
// stop existing backups from verifying. An absent missing_attachments gives the same MAC as a zero
// one.
std::string manifest_mac(const Key32& backup_key, const Manifest& m, MacForm form) {
    const std::string format = std::to_string(m.format_version);
    const std::string chunks = std::to_string(m.payload_chunks);
    const std::string records = std::to_string(m.counts.records);
    const std::uint32_t missing = m.counts.missing_attachments.value_or(0);
    const std::string missing_text = std::to_string(missing);
    std::vector<aad::Pair> pairs{{"bfmt", format},
                                 {"vault", m.vault_id},
                                 {"backup", m.backup_id},
                                 {"created", m.created_at},
                                 {"chunks", chunks},
                                 {"payload", m.payload_hash},
                                 {"records", records}};
    // Only a backup that left attachments out says so, so every other backup keeps its MAC.
    if (missing > 0) pairs.emplace_back("missing", missing_text);
    const std::string folders = std::to_string(m.counts.folders), tags = std::to_string(m.counts.tags),
                      attachments = std::to_string(m.counts.attachments),
                      revisions = std::to_string(m.counts.revisions), audit = std::to_string(m.counts.audit_events);
    // These pairs come after "missing", which both forms include when it is above zero.
    if (form == MacForm::AllCounts) {
        pairs.insert(pairs.end(), {{"folders", folders},
                                   {"tags", tags},
                                   {"attachments", attachments},
                                   {"revisions", revisions},
                                   {"audit", audit}});
    }
    return hashes::keyed_fingerprint(backup_key, aad::context(pairs));
}

std::optional<MacForm> verified_mac_form(const Key32& backup_key, const Manifest& m) {
    // The caller learns which form matched, and so whether the counts other than records were
    // covered.
    for (const MacForm form : {MacForm::AllCounts, MacForm::RecordsOnly}) {
        if (manifest_mac(backup_key, m, form) == m.mac) return form;
    }
    return std::nullopt;
}

Bytes payload_chunk_aad(std::string_view backup_id, std::uint32_t index, bool last) {
    const std::string chunk = std::to_string(index);
    // A chunk opens only in its own backup, at its own index and in its own role. If the tail is
    // cut off, the chunk now at the end was sealed with "0" and fails when opened as the last.
    return aad::context({{"backup", backup_id}, {"chunk", chunk}, {"last", last ? "1" : "0"}});
}

// The result points into the caller's text and may be empty: "blobs/blobs/x" gives "x", and
// "blobs/" gives "".
std::string_view strip_blob_prefixes(std::string_view entry_name) noexcept {
    while (entry_name.starts_with(blobs_prefix)) entry_name.remove_prefix(blobs_prefix.size());
    return entry_name;
}

}  // namespace qf::backup
