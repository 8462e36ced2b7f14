#include "src/backup/restore.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdio>
#include <optional>
#include <span>
#include <limits>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/audit/events.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/moved_record.hpp"
#include "src/records/store.hpp"
#include "src/rows/table_dump.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/key_hierarchy.hpp"
#include "src/vault/locked_meta.hpp"
#include "src/vault/meta.hpp"
#include "src/vault/vault_file.hpp"

namespace qf::backup {

namespace {

constexpr std::string_view kRestoredTables[] = {"vault_meta", "key_envelopes", "domain_keys",  "folders",
                                                "tags",       "records",       "record_fields", "record_tags",
                                                "attachments", "record_revisions", "audit_events", "devices"};

VaultResult<std::string> restored_vault_id(database::Connection& db) {
    auto id = vault::meta::first_vault_id(db);
    if (!id) return tl::unexpected(id.error());
    if (!*id) return tl::unexpected(errors::from_database_text("no row"));
    return std::move(**id);
}

// Rows of one table at a time, written a batch at a time as they stream in.
class TableBatch {
  public:
    explicit TableBatch(database::Connection& db) noexcept : db_(db) {}

    VaultResult<void> add(std::string_view table, rows::RowObject&& row) {
        if (table != table_)
            if (auto f = flush(); !f) return f;
        table_ = table;
        for (const auto& [key, cell] : row) bytes_ += key.size() + cell.text.size();
        rows_.push_back(std::move(row));
        // A few hundred rows share one look at the table's columns; a MiB bounds what waits.
        if (rows_.size() >= 256 || bytes_ >= (1u << 20)) return flush();
        return {};
    }

    VaultResult<void> flush() {
        if (rows_.empty()) return {};
        const rows::TableSpec* listed = rows::table_spec(table_);
        auto restored = rows::restore_table(db_, table_, listed->blob_columns, rows_);
        rows_.clear();
        bytes_ = 0;
        return restored;
    }

  private:
    database::Connection& db_;
    std::string_view table_;
    std::vector<rows::RowObject> rows_;
    std::size_t bytes_ = 0;
};

// Everything but the final rename, in `folder`.
// The copy's name: the backed-up vault's own (none, or one that does not open, reads as "Vault").
VaultResult<void> name_restored_copy(database::Connection& db, std::string_view vault_id, const vault::VaultKeys& keys,
                                     std::string_view restored_on) {
    auto name = vault::display_name(db, vault_id, keys);
    if (!name && name.error().code() == ErrorCode::RecordDecryptFailed) name = std::optional<std::string>{};
    if (!name) return tl::unexpected(name.error());
    const std::string renamed = name->value_or("Vault") + " (restored " + std::string(restored_on) + ")";
    return vault::set_display_name(db, vault_id, keys, renamed);
}

VaultResult<void> build_vault(const OpenedBackup& opened, const std::filesystem::path& folder,
                              std::string_view restored_on) {
    auto db = database::open(vault::database_path(folder));
    if (!db) return tl::unexpected(db.error());
    if (auto migrated = database::migrate(*db); !migrated) return migrated;
    {
        auto tx = database::Transaction::begin(*db);
        if (!tx) return tl::unexpected(tx.error());
        // The tables arrive in backup order, the order their foreign keys need.
        TableBatch batch(*db);
        auto read = read_rows(opened, [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
            if (std::find(std::begin(kRestoredTables), std::end(kRestoredTables), table) == std::end(kRestoredTables))
                return {};
            return batch.add(table, std::move(row));
        });
        if (!read) return read;
        if (auto flushed = batch.flush(); !flushed) return flushed;
        if (auto committed = tx->commit(); !committed) return committed;
    }
    if (auto blobs = write_blob_files(opened, folder / vault::blobs_dir_name); !blobs) return blobs;

    auto vault_id = restored_vault_id(*db);
    if (!vault_id) return tl::unexpected(vault_id.error());
    auto domains = vault::load_domain_keys(*db, *vault_id, opened.master_key);
    if (!domains)
        return tl::unexpected(VaultError(ErrorCode::BackupIntegrityFailed, "restored keys failed verification"));
    const vault::VaultKeys keys{opened.master_key.clone(), std::move(*domains)};

    auto tx = database::Transaction::begin(*db);
    if (!tx) return tl::unexpected(tx.error());
    auto recovery = vault::count_live_envelopes(*db, *vault_id, EnvelopeType::Recovery);
    if (!recovery) return tl::unexpected(recovery.error());
    if (auto flags = vault::meta::record_restore(*db, *vault_id, *recovery > 0); !flags) return flags;
    if (!restored_on.empty())
        if (auto named = name_restored_copy(*db, *vault_id, keys, restored_on); !named) return named;
    // The log came whole out of the authenticated payload, without its head.
    if (auto adopted = audit::adopt_head(*db, *vault_id, keys.domain(vault::Domain::Audit)); !adopted) return adopted;
    if (auto logged = audit::append({*db, *vault_id, &keys.domain(vault::Domain::Audit)},
                                    {audit::events::restore_completed, "Vault restored from encrypted backup"});
        !logged)
        return logged;
    return tx->commit();
}

}  // namespace

void remove_abandoned_restores(const std::filesystem::path& dir) {
    files::remove_abandoned_temp_folders(dir, kRestorePrefix);
}

VaultResult<void> restore_to_new_vault(const OpenedBackup& opened, const std::filesystem::path& destination,
                                       std::string_view restored_on) {
    std::error_code ec;
    if (std::filesystem::exists(destination / "vault.db", ec))
        return tl::unexpected(VaultError::invalid_input("destination already contains a vault"));
    if (!destination.has_parent_path())
        return tl::unexpected(VaultError::invalid_input("destination has no parent directory"));
    const auto parent = destination.parent_path();
    if (auto made = files::create_private_dirs(parent); !made) return made;
    // Built in a folder of its own, which a restore cut short leaves for the next one to remove.
    auto folder = files::TempFolder::create_in(parent, kRestorePrefix);
    if (!folder) return tl::unexpected(folder.error());
    if (auto made = files::create_private_dirs(folder->path() / vault::blobs_dir_name); !made) return made;
    if (auto built = build_vault(opened, folder->path(), restored_on); !built) return built;
    // A failed rename leaves the complete vault in its folder rather than destroying it.
    if (auto moved = folder->rename_to(destination); !moved) {
        folder->keep();
        return moved;
    }
    return {};
}

VaultResult<MergeCounts> merge_into_current(vault::UnlockedVault& v, const OpenedBackup& opened) {
    if (opened.manifest.vault_id != v.vault_id) return tl::unexpected(VaultError(ErrorCode::RestoreConflict));

    // The records to apply, in bundle order, and the fields of each (records come before fields in
    // the bundle). What waits is what will be written, never the whole backup.
    struct Group {
        std::int64_t revision = 0;  // of the latest record of this id to apply
        std::vector<rows::RowObject> fields;
    };
    std::vector<rows::RowObject> to_apply;
    std::vector<std::uint32_t> skipped_before;  // records skipped before each of them
    std::map<std::string, Group, std::less<>> groups;
    MergeCounts counts;
    auto read = read_rows(opened, [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
        if (table == "records") {
            const rows::Cell* id = rows::cell_of(row, "id");
            const rows::Cell* revision = rows::cell_of(row, "revision");
            if (id == nullptr || revision == nullptr || id->kind != rows::Cell::Kind::Text) {
                ++counts.skipped;
                return {};
            }
            const std::int64_t backup_revision = revision->kind == rows::Cell::Kind::Integer ? revision->integer : 0;
            // A record already waiting stands for the local one it will replace.
            if (const auto waiting = groups.find(id->text); waiting != groups.end()) {
                if (backup_revision <= waiting->second.revision) {
                    ++counts.skipped;
                    return {};
                }
            } else if (auto local = records::read_revision(v.conn, v.vault_id, id->text);
                       local && backup_revision <= *local) {
                ++counts.skipped;
                return {};
            }
            groups[id->text].revision = backup_revision;
            to_apply.push_back(std::move(row));
            skipped_before.push_back(counts.skipped);
        } else if (table == "record_fields") {
            const rows::Cell* owner = rows::cell_of(row, "record_id");
            if (owner == nullptr || owner->kind != rows::Cell::Kind::Text) return {};
            if (const auto group = groups.find(owner->text); group != groups.end())
                group->second.fields.push_back(std::move(row));
        }
        return {};
    });
    if (!read) return tl::unexpected(read.error());

    std::optional<VaultError> failure;
    for (std::size_t k = 0; k < to_apply.size(); ++k) {
        const std::string id = rows::cell_of(to_apply[k], "id")->text;
        const records::MovedRecord moved{id, to_apply[k], groups[id].fields, std::nullopt, std::nullopt};
        if (auto applied = records::write_moved_record(v, moved, records::MovedFrom::Backup); !applied) {
            // The event counts the records looked at before the one that failed.
            failure = applied.error();
            counts.skipped = skipped_before[k];
            break;
        }
        ++counts.applied;
    }

    // What was applied is found and recorded even when a later record failed.
    if (auto rebuilt = records::rebuild_index(v); !rebuilt) return tl::unexpected(failure ? *failure : rebuilt.error());
    auto logged = audit::append(
        v.audit_log(), {.type = audit::events::restore_merged,
                        .summary = "Backup merged into current vault",
                        .details = audit::Details(audit_details::RestoreMerged{counts.applied, counts.skipped})});
    if (failure) return tl::unexpected(*failure);
    if (!logged) return tl::unexpected(logged.error());
    return counts;
}

}  // namespace qf::backup
