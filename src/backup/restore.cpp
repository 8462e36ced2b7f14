#include "src/backup/restore.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <limits>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/rows/rows.hpp"
#include "src/vault/vault.hpp"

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

// Rows of one table, the unit handed from the reading of the archive to the writing of the tables.
struct RowBatch {
    std::string_view table;  // a name of rows::TABLES
    std::vector<rows::RowObject> rows;
};

// Gathers the rows of one table at a time as they stream in and hands them on a batch at a time.
class TableBatch {
  public:
    using Hand = std::function<VaultResult<void>(RowBatch&&)>;
    explicit TableBatch(Hand hand) : hand_(std::move(hand)) {}

    VaultResult<void> add(std::string_view table, rows::RowObject&& row) {
        if (table != batch_.table)
            if (auto f = flush(); !f) return f;
        batch_.table = table;
        for (const auto& [key, cell] : row) bytes_ += key.size() + cell.text.size();
        batch_.rows.push_back(std::move(row));
        // A few hundred rows share one look at the table's columns; half a MiB bounds what waits
        // (a batch being read, one waiting and one being written).
        if (batch_.rows.size() >= 256 || bytes_ >= (512u << 10)) return flush();
        return {};
    }

    VaultResult<void> flush() {
        if (batch_.rows.empty()) return {};
        RowBatch full{batch_.table, std::move(batch_.rows)};
        batch_.rows = {};
        bytes_ = 0;
        return hand_(std::move(full));
    }

  private:
    Hand hand_;
    RowBatch batch_;
    std::size_t bytes_ = 0;
};

VaultResult<void> write_batch(database::Connection& db, const RowBatch& batch) {
    const rows::TableSpec* listed = rows::table_spec(batch.table);
    return rows::restore_table(db, batch.table, listed->blob_columns, batch.rows);
}

// The batches between the thread that reads and opens the archive and the one that writes them:
// one waits while the next is read, so that neither thread waits for the other, and those written
// wait for the reader to let them go: what is held stays within five batches (one being read, one
// waiting, one being written, two written) and the row being read.
class BatchQueue {
  public:
    // false: the writer has stopped and wants no more.
    bool push(RowBatch&& batch) {
        std::vector<std::vector<rows::RowObject>> spent;
        std::unique_lock lock(mutex_);
        spent.swap(spent_);
        lock.unlock();
        spent.clear();
        lock.lock();
        room_.wait(lock, [&] { return waiting_.size() < kDepth || stopped_; });
        if (stopped_) return false;
        waiting_.push_back(std::move(batch));
        ready_.notify_one();
        return true;
    }
    // The reading is over, with this outcome.
    void finish(VaultResult<void> outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        finished_ = true;
        ready_.notify_one();
    }
    // A batch written: its rows are let go on the reading thread, at its next push, so that the
    // writing thread, which the restore waits for, spends no time freeing them.
    void written(RowBatch&& batch) {
        std::lock_guard lock(mutex_);
        spent_.push_back(std::move(batch.rows));
    }
    // The next batch; none once the reading is over and every batch taken.
    std::optional<RowBatch> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !waiting_.empty() || finished_; });
        if (waiting_.empty()) return std::nullopt;
        RowBatch batch = std::move(waiting_.front());
        waiting_.pop_front();
        room_.notify_one();
        return batch;
    }
    // The writer failed: the reader is let go at its next batch.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        room_.notify_all();
    }
    VaultResult<void> outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

  private:
    static constexpr std::size_t kDepth = 1;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<RowBatch> waiting_;
    std::vector<std::vector<rows::RowObject>> spent_;
    bool finished_ = false, stopped_ = false;
    VaultResult<void> outcome_;
};

// Every row of the restored tables written in backup order, the order their foreign keys need. The
// archive is read, opened and decoded on a thread of its own while this one writes; where no thread
// can be started, this one does both in turn.
VaultResult<void> fill_tables(const OpenedBackup& opened, database::Connection& db) {
    const auto read_into = [&](TableBatch& batch) {
        auto read = read_rows(opened, [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
            if (std::find(std::begin(kRestoredTables), std::end(kRestoredTables), table) == std::end(kRestoredTables))
                return {};
            return batch.add(table, std::move(row));
        });
        if (!read) return read;
        return batch.flush();
    };
    BatchQueue queue;
    std::jthread reader;
    try {
        reader = std::jthread([&] {
            TableBatch batch([&](RowBatch&& full) -> VaultResult<void> {
                if (!queue.push(std::move(full))) return tl::unexpected(VaultError::internal("restore stopped"));
                return {};
            });
            queue.finish(read_into(batch));
        });
    } catch (const std::system_error&) {
        TableBatch batch([&](RowBatch&& full) { return write_batch(db, full); });
        return read_into(batch);
    }
    // However this thread leaves, the reader is let go before it is joined.
    struct StopOnExit {
        BatchQueue& queue;
        ~StopOnExit() { queue.stop(); }
    } stop_on_exit{queue};
    while (auto batch = queue.pop()) {
        if (auto written = write_batch(db, *batch); !written) return written;
        queue.written(std::move(*batch));
    }
    return queue.outcome();
}

// The copy's sealed name: the backed-up vault's own (none, or one that does not open, reads as
// "Vault") and the date it was restored.
VaultResult<void> name_restored_copy(database::Connection& db, std::string_view vault_id, const vault::VaultKeys& keys,
                                     std::string_view restored_on) {
    auto name = vault::readable_display_name(db, vault_id, keys);
    if (!name) return tl::unexpected(name.error());
    const std::string renamed = name->value_or("Vault") + " (restored " + std::string(restored_on) + ")";
    return vault::set_display_name(db, vault_id, keys, renamed);
}

// Everything but the final rename, in `folder`.
VaultResult<void> build_vault(const OpenedBackup& opened, const std::filesystem::path& folder,
                              std::string_view restored_on) {
    auto db = database::open(vault::database_path(folder));
    if (!db) return tl::unexpected(db.error());
    if (auto migrated = database::migrate(*db); !migrated) return migrated;
    // The database is new, in a folder that any failure throws away: while the tables fill, no log
    // is written beside it (the rollback journal, which holds only the few pages the migrations
    // wrote, stays in memory) and nothing is flushed, a larger page cache keeps the keys' pages at
    // hand, and the indexes that only speed up reading wait to be made by sorting once the rows
    // are in. The usual log comes back before the last transaction, which is then folded into the
    // file and flushed before the folder is renamed into place.
    auto bulk = database::begin_bulk_fill(*db);
    if (!bulk) return tl::unexpected(bulk.error());
    {
        auto tx = database::Transaction::begin(*db);
        if (!tx) return tl::unexpected(tx.error());
        if (auto filled = fill_tables(opened, *db); !filled) return filled;
        if (auto committed = tx->commit(); !committed) return committed;
    }
    if (auto logged = database::end_bulk_fill(*db, *bulk); !logged) return logged;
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
    if (auto committed = tx->commit(); !committed) return committed;
    return database::fold_log_and_flush(*db);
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

namespace {
constexpr std::string_view kRestoreNote = "restore";

VaultResult<void> register_restored(const std::filesystem::path& app_data_dir, const std::filesystem::path& dir) {
    auto meta = vault::read_locked_meta(dir);
    if (!meta) return tl::unexpected(meta.error());
    return vault::registry::upsert(app_data_dir, meta->vault_id, dir);
}
}  // namespace

VaultResult<void> restore_and_register(const OpenedBackup& opened, const std::filesystem::path& app_data_dir,
                                       const std::filesystem::path& destination, std::string_view restored_on) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(destination, ec);
    if (ec) return tl::unexpected(errors::from_io(ec));
    auto note = files::WorkNote::write(app_data_dir, kRestoreNote, absolute.string());
    if (!note) return tl::unexpected(note.error());
    if (auto built = restore_to_new_vault(opened, destination, restored_on); !built) return built;
    return vault::registry::upsert(app_data_dir, opened.manifest.vault_id, destination);
}

void finish_interrupted_restores(const std::filesystem::path& app_data_dir) {
    for (const auto& left : files::WorkNote::left_in(app_data_dir, kRestoreNote)) {
        // A vault that cannot be read now keeps its note, for the next start to try again.
        if (vault::database_exists(left.text) && !register_restored(app_data_dir, left.text)) continue;
        std::error_code ignored;
        std::filesystem::remove(left.note, ignored);
    }
}

VaultResult<MergeCounts> merge_into_current(vault::UnlockedVault& v, const OpenedBackup& opened,
                                            std::size_t records_at_once) {
    if (opened.manifest.vault_id != v.vault_id) return tl::unexpected(VaultError(ErrorCode::RestoreConflict));

    // A backup record that is not the version here, with its fields, waiting for the decision.
    struct Held {
        rows::RowObject record;
        std::int64_t revision = 0;
        std::optional<records::HereVersion> here;  // none when the record is not here
        std::vector<rows::RowObject> fields;
    };
    MergeCounts counts;
    if (records_at_once == 0) records_at_once = 1;

    // The whole merge, its event included, is one transaction: it is there whole or not at all.
    auto tx = database::Transaction::begin(v.conn);
    if (!tx) return tl::unexpected(tx.error());
    // The records are taken a window at a time, each read from the archive in a pass of its own, so
    // that what is held does not grow with the backup.
    std::uint64_t start = 0;  // the bundle position of the window's first record
    for (;;) {
        std::vector<std::string> order;  // bundle order
        std::map<std::string, Held, std::less<>> held;
        std::uint64_t position = 0;
        std::optional<std::uint64_t> end;  // the first record left for the next window
        auto read =
            read_rows(opened, [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
                if (table == "records") {
                    const std::uint64_t at = position++;
                    if (at < start || (end && at >= *end)) return {};
                    if (held.size() >= records_at_once) {
                        end = at;
                        return {};
                    }
                    const rows::Cell* id = rows::cell_of(row, "id");
                    const rows::Cell* revision = rows::cell_of(row, "revision");
                    if (id == nullptr || revision == nullptr || id->kind != rows::Cell::Kind::Text) {
                        ++counts.skipped;
                        return {};
                    }
                    const std::int64_t backup_revision =
                        revision->kind == rows::Cell::Kind::Integer ? revision->integer : 0;
                    if (const auto waiting = held.find(id->text); waiting != held.end()) {
                        // The same id twice: the later revision stands for the record.
                        ++counts.skipped;
                        if (backup_revision > waiting->second.revision) {
                            waiting->second.revision = backup_revision;
                            waiting->second.record = std::move(row);
                        }
                        return {};
                    }
                    auto local = records::read_version(v.conn, v.vault_id, id->text);
                    if (!local) return tl::unexpected(local.error());
                    const std::string* updated_at = rows::text_of(row, "updated_at");
                    // The very version that is here: nothing changed on either side.
                    if (*local && (*local)->revision == backup_revision && updated_at != nullptr &&
                        *updated_at == (*local)->updated_at) {
                        ++counts.skipped;
                        return {};
                    }
                    std::string key = id->text;
                    Held entry{std::move(row), backup_revision, std::nullopt, {}};
                    if (*local) entry.here = records::HereVersion{(*local)->revision, std::nullopt, true, false};
                    held.emplace(key, std::move(entry));
                    order.push_back(std::move(key));
                } else if (table == "record_fields") {
                    const std::string* owner = rows::text_of(row, "record_id");
                    if (owner == nullptr) return {};
                    if (const auto h = held.find(*owner); h != held.end())
                        h->second.fields.push_back(std::move(row));
                } else if (table == "record_revisions") {
                    const std::string* owner = rows::text_of(row, "record_id");
                    if (owner == nullptr) return {};
                    const auto h = held.find(*owner);
                    if (h == held.end() || !h->second.here) return {};
                    return records::note_moved_revision(v, *owner, h->second.revision, *h->second.here, row);
                }
                return {};
            });
        if (!read) return tl::unexpected(read.error());

        for (const std::string& id : order) {
            Held& h = held.find(id)->second;
            const records::MovedRecord moved{id, h.record, h.fields, std::nullopt, std::nullopt};
            auto compared = records::compare_moved(v, moved, h.revision, h.here ? &*h.here : nullptr);
            if (!compared) return tl::unexpected(compared.error());
            switch (compared->parting) {
                case records::Parting::Moved:
                    if (auto applied = records::write_moved_record(v, moved, records::MovedFrom::Backup); !applied)
                        return tl::unexpected(applied.error());
                    ++counts.applied;
                    break;
                case records::Parting::Same:
                    ++counts.skipped;
                    break;
                case records::Parting::Diverged:
                    // This vault's version stays, the backup's is kept in the record's history.
                    if (auto kept = records::keep_as_revision(v, id, *compared->moved_content); !kept)
                        return tl::unexpected(kept.error());
                    ++counts.diverged;
                    break;
            }
        }
        if (!end) break;
        start = *end;
    }

    if (auto logged = audit::append(v.audit_log(), {.type = audit::events::restore_merged,
                                                    .summary = "Backup merged into current vault",
                                                    .details = audit::Details(audit_details::RestoreMerged{
                                                        counts.applied, counts.skipped, counts.diverged})});
        !logged)
        return tl::unexpected(logged.error());
    if (auto committed = tx->commit(); !committed) return tl::unexpected(committed.error());
    // The index is made from what was committed; a merge rolled back never reached it.
    if (auto rebuilt = records::rebuild_index(v); !rebuilt) return tl::unexpected(rebuilt.error());
    return counts;
}

}  // namespace qf::backup
