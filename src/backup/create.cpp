#include "src/backup/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "src/vault/vault.hpp"
#include "base/uuid.hpp"
#include "base/version.hpp"
#include "contracts/audit_details.hpp"
#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "src/audit/audit.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/payload.hpp"
#include "src/backup/spill.hpp"
#include "src/rows/rows.hpp"

namespace qf::backup {

namespace {

VaultError export_failed(std::string text) { return VaultError(ErrorCode::ExportFailed, std::move(text)); }

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto a = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto b = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto rel = a.lexically_relative(b);
    return !rel.empty() && *rel.begin() != "..";
}

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + " bytes"; }

// The tables a backup treats apart from the rest (which it holds and does not count): whether it
// holds one, and the count its rows make.
struct BackedUpTable {
    std::string_view name;
    bool held = true;                          // false: never held
    bool BackupOptions::*option = nullptr;     // the option that decides, when one does
    std::uint32_t Counts::*counted = nullptr;  // the count its rows make, when they make one
};
constexpr BackedUpTable kBackedUpTables[] = {
    {"records", true, nullptr, &Counts::records},
    {"folders", true, nullptr, &Counts::folders},
    {"tags", true, nullptr, &Counts::tags},
    {"attachments", true, &BackupOptions::include_attachments, &Counts::attachments},
    {"record_revisions", true, &BackupOptions::include_revisions, &Counts::revisions},
    {"audit_events", true, &BackupOptions::include_audit, &Counts::audit_events},
    {"security_findings", false, nullptr, nullptr},
};

const BackedUpTable* backed_up(std::string_view name) {
    for (const BackedUpTable& table : kBackedUpTables)
        if (table.name == name) return &table;
    return nullptr;
}

// The payload frames go to a file in the private folder as they are sealed.
struct FrameFile {
    files::Fd fd{-1};
    VaultResult<void> write(ByteView bytes) {
        if (int e = files::write_all(fd.get(), bytes); e != 0) return tl::unexpected(errors::from_errno(e));
        return {};
    }
};

// Writes the tables of the bundle's compact JSON, member by member and row by row, into the spill.
class BundleStream {
  public:
    BundleStream(SealedSpill& out, std::uint64_t row_limit) : out_(out), row_limit_(row_limit) {}

    VaultResult<void> text(std::string_view s) { return out_.append(as_bytes(s)); }

    // "name":[rows...] with a comma before every member but the first; the visitor sees each row.
    VaultResult<std::uint32_t> table(database::Connection& db, std::string_view name, bool include,
                                     const std::function<void(const rows::RowObject&)>& see = {}) {
        if (auto t = text(std::string(first_ ? "{\"" : ",\"") + std::string(name) + "\":["); !t)
            return tl::unexpected(t.error());
        first_ = false;
        std::uint32_t rows = 0;
        if (include) {
            auto dumped = rows::dump_table(db, name, [&](rows::RowObject&& row) -> VaultResult<void> {
                if (see) see(row);
                if (rows > 0)
                    if (auto comma = text(","); !comma) return comma;
                json::Writer w(512);
                rows::write_row(w, row);
                ++rows;
                const SecretString text = w.take_secret();
                // No backup may be written that a reader would refuse.
                if (text.size() > row_limit_)
                    return tl::unexpected(export_failed("a row of " + std::string(name) + " is " +
                                                        bytes_text(text.size()) + "; a backup holds rows of at most " +
                                                        bytes_text(row_limit_)));
                return out_.append(text.bytes());
            });
            if (!dumped) return tl::unexpected(dumped.error());
        }
        if (auto t = text("]"); !t) return tl::unexpected(t.error());
        return rows;
    }

  private:
    SealedSpill& out_;
    std::uint64_t row_limit_;
    bool first_ = true;
};

struct Blob {
    std::string ref;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;  // what a reader takes for the row's size
};

}  // namespace

VaultResult<BackupResult> create_backup(vault::UnlockedVault& v, const std::filesystem::path& destination,
                                        const SecretString& passphrase, const KdfParams& kdf,
                                        const BackupOptions& options, const Limits& limits) {
    if (auto rule = vault::check_passphrase_length(passphrase.view(), "backup passphrase"); !rule)
        return tl::unexpected(rule.error());
    // A backup kept beside the vault would be lost with it, and could be swept up by the vault's own files.
    if (is_inside(destination, v.vault_dir))
        return tl::unexpected(VaultError::invalid_input("a backup cannot be written inside the vault's own folder"));

    Bytes salt(32);
    random::fill(salt);
    if (auto policy = kdf::check_params(kdf, salt); !policy) return tl::unexpected(errors::from_crypto(policy.error()));
    const std::string backup_id = uuid::new_v4_string();

    // The derivation is most of a backup's time and needs no row: the tables are read meanwhile,
    // into a spill sealed under a key of its own, since the backup key is not there yet. Only a few
    // of the spill's pieces of plaintext are held, so the memory stays about the derivation's.
    std::optional<CryptoResult<Key32>> key;
    std::jthread deriving;
    try {
        deriving = std::jthread([&] { key = kdf::derive_key(passphrase.bytes(), salt, kdf); });
    } catch (const std::system_error&) {
        key = kdf::derive_key(passphrase.bytes(), salt, kdf);  // no thread to be had: one after the other
    }

    Counts counts;
    std::vector<Blob> blobs;
    std::uint32_t missing_blobs = 0;
    std::optional<files::WorkNote> note;  // outlives the folder it notes
    std::optional<files::TempFolder> folder;
    std::optional<SealedSpill> spill;
    auto& db = v.conn;
    const auto read_tables = [&]() -> VaultResult<void> {
        // The folder is the user's: the vault notes it, so that the next unlock removes what a
        // backup killed on the way left there.
        std::error_code ec;
        const auto into = std::filesystem::absolute(
            destination.has_parent_path() ? destination.parent_path() : std::filesystem::path("."), ec);
        if (ec) return tl::unexpected(errors::from_io(ec));
        auto noted = files::WorkNote::write(v.vault_dir, files::temp_folder_note, into.string());
        if (!noted) return tl::unexpected(noted.error());
        note.emplace(std::move(*noted));
        auto made = files::TempFolder::create_beside(destination);
        if (!made) return tl::unexpected(made.error());
        folder.emplace(std::move(*made));
        auto opened = SealedSpill::create(folder->path() / "rows");
        if (!opened) return tl::unexpected(opened.error());
        spill.emplace(std::move(*opened));
        BundleStream bundle(*spill, limits.row_bytes);
        for (const auto& listed : rows::TABLES) {
            const BackedUpTable* as = backed_up(listed.name);
            const bool include =
                as == nullptr || (as->held && (as->option == nullptr || options.*(as->option)));
            std::function<void(const rows::RowObject&)> see;
            if (listed.name == "attachments") {
                see = [&](const rows::RowObject& row) {
                    const auto ref = row.find("blob_ref");
                    struct stat st{};
                    if (ref == row.end() || ref->second.kind != rows::Cell::Kind::Text ||
                        !is_blob_name(ref->second.text) ||
                        ::lstat(vault::blob_path(v.vault_dir, ref->second.text).c_str(), &st) != 0 ||
                        !S_ISREG(st.st_mode)) {
                        ++missing_blobs;
                        return;
                    }
                    blobs.push_back({ref->second.text, static_cast<std::uint64_t>(st.st_size), blob_entry_limit(row)});
                };
            }
            auto rows = bundle.table(db, listed.name, include, see);
            if (!rows) return tl::unexpected(rows.error());
            if (as != nullptr && as->counted != nullptr) counts.*(as->counted) = *rows;
        }
        return spill->finish();
    };
    const auto read = read_tables();
    if (deriving.joinable()) deriving.join();
    // A failed derivation is reported before anything the tables did.
    if (!*key) return tl::unexpected(errors::from_crypto(key->error()));
    if (!read) return tl::unexpected(read.error());
    if (missing_blobs > 0) counts.missing_attachments = missing_blobs;

    // Rows come back from the spill into sealed chunks; only a chunk of plaintext is held at a time.
    const auto payload_path = folder->path() / "payload";
    FrameFile frames{files::Fd(::open(payload_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600))};
    if (!frames.fd.valid()) return tl::unexpected(errors::from_errno(errno));
    PayloadWriter payload(**key, backup_id, [&](ByteView frame) { return frames.write(frame); });
    static_assert(payload_chunk_bytes % SealedSpill::piece_bytes == 0, "a chunk is whole pieces of the spill");
    const PayloadWriter::Filler from_spill = [&](std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        return spill->read_at(offset, length, out);
    };
    if (auto back = payload.append_from(spill->size(), from_spill); !back) return tl::unexpected(back.error());
    auto envelope = KeyEnvelope::seal_with_kek(v.vault_id, EnvelopeType::Recovery, v.keys.master, **key);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));
    {
        json::Writer w(1024);
        contracts::write(w, envelope->to_bytes());
        if (auto t = payload.append(as_bytes(",\"backup_envelope\":")); !t) return tl::unexpected(t.error());
        if (auto t = payload.append(w.take_secret().bytes()); !t) return tl::unexpected(t.error());
        if (auto t = payload.append(as_bytes("}")); !t) return tl::unexpected(t.error());
    }
    auto sealed = payload.finish();
    if (!sealed) return tl::unexpected(sealed.error());
    // Not flushed: the frames are copied into the archive, which is, and this file then goes.
    if (frames.fd.close() != 0) return tl::unexpected(errors::from_errno(errno));

    // No backup may be written that a reader would refuse: a blob file longer than its row's size
    // allows is not one this program wrote.
    for (const auto& b : blobs)
        if (b.size > b.limit)
            return tl::unexpected(export_failed("attachment " + b.ref + " is " + bytes_text(b.size) +
                                                "; a backup holds at most " + bytes_text(b.limit) +
                                                " for an attachment of its size"));

    Manifest manifest;
    manifest.format_version = format_version;
    manifest.app_version = std::string(product_version);
    manifest.vault_id = v.vault_id;
    manifest.backup_id = backup_id;
    manifest.created_at = clock::now_rfc3339();
    manifest.encryption_version = encryption_version;
    manifest.kdf = kdf;
    manifest.salt = salt;
    manifest.payload_chunks = sealed->chunks;
    manifest.payload_hash = sealed->hash;
    manifest.counts = counts;
    manifest.mac = manifest_mac(**key, manifest);

    const auto archive_path = folder->path() / "archive";
    {
        auto writer = ArchiveWriter::create(archive_path);
        if (!writer) return tl::unexpected(writer.error());
        const std::string text = manifest_to_json(manifest);
        if (auto added = writer->add_bytes(manifest_entry, Bytes(text.begin(), text.end()), true); !added)
            return tl::unexpected(added.error());
        if (auto added = writer->add_file(payload_entry, payload_path); !added) return tl::unexpected(added.error());
        for (const auto& b : blobs)
            if (auto added = writer->add_file(std::string(blobs_prefix) + b.ref, vault::blob_path(v.vault_dir, b.ref));
                !added)
                return tl::unexpected(added.error());
        if (auto done = writer->finish(); !done) return tl::unexpected(done.error());
    }
    if (auto placed = files::rename_into_place(archive_path, destination); !placed) return tl::unexpected(placed.error());

    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(destination, ec);
    if (ec) return tl::unexpected(errors::from_io(ec));

    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    if (auto recorded = vault::meta::record_backup(db, v.vault_id, manifest.created_at); !recorded)
        return tl::unexpected(recorded.error());
    if (auto logged = audit::append(
            v.audit_log(),
            {.type = audit::events::backup_created,
             .summary = "Encrypted backup created",
             .details = audit::Details(audit_details::BackupCreated{missing_blobs, counts.records, size})});
        !logged)
        return tl::unexpected(logged.error());
    if (auto committed = tx->commit(); !committed) return tl::unexpected(committed.error());

    return BackupResult{destination.string(), manifest.created_at, counts.records, counts.attachments, size};
}

}  // namespace qf::backup
