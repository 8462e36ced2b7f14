// Restoring a backup as a new vault and merging one into the open vault.
#include <gtest/gtest.h>

#include "src/audit/audit.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/open.hpp"
#include "src/backup/payload.hpp"
#include "src/backup/restore.hpp"
#include "src/rows/rows.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"
#include "tests/backup/backup_fixture.hpp"

namespace qf::testing {
namespace {

backup::OpenedBackup opened_backup(BackupVault& f, const std::string& name = "vault.qfbackup") {
    auto opened = backup::open_backup(f.backup(name), kPass);
    require(opened, "open");
    return std::move(*opened);
}

std::int64_t count(database::Connection& db, const std::string& sql, const std::string& param = "") {
    auto st = database::Statement::prepare(db, sql);
    require(st, sql);
    if (!param.empty()) st->bind_text(1, param);
    auto row = st->step();
    require(row && *row, sql);
    return st->int64(0);
}

TEST(RestoreToNew, TheWholeVaultComesBackAndOpensWithTheBackupsKey) {
    BackupVault f;
    f.tv.exec("UPDATE vault_meta SET sync_enabled = 1");
    const auto opened = opened_backup(f);
    const backup::Bundle bundle = bundle_of(opened);
    const auto dest = f.out.path() / "vaults" / "restored-0000abcd";
    ASSERT_TRUE(backup::restore_to_new_vault(opened, dest));
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"restored-0000abcd"});
    EXPECT_EQ(read_file(dest / "blobs" / f.attachment_ref), read_file(vault::blob_path(f.tv.dir(), f.attachment_ref)));
    // The database is whole in its file, nothing beside it, and keeps the write-ahead log as every vault does
    // (bytes 18 and 19 of the header: 2 for the log).
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"blobs", "vault.db"}));
    const Bytes file = read_file(dest / "vault.db");
    ASSERT_GT(file.size(), 100u);
    EXPECT_EQ(file[18], 2);
    EXPECT_EQ(file[19], 2);

    auto db = database::open(dest / "vault.db");
    ASSERT_TRUE(db);
    // Every table as it was backed up; vault_meta differs only in its restored flags.
    for (const auto& listed : rows::TABLES) {
        if (listed.name == "vault_meta" || listed.name == "audit_events") continue;
        SCOPED_TRACE(listed.name);
        EXPECT_EQ(*rows::dump_table(*db, listed.name), *bundle.table(listed.name));
    }
    EXPECT_EQ(count(*db, "SELECT sync_enabled FROM vault_meta"), 0);
    EXPECT_EQ(count(*db, "SELECT recovery_enabled FROM vault_meta"), 0);
    auto keys = vault::load_domain_keys(*db, f.tv.id(), opened.master_key);
    ASSERT_TRUE(keys);
    const vault::VaultKeys vk{opened.master_key.clone(), std::move(*keys)};
    auto chain = audit::verify(*db, f.tv.id(), &vk.domain(vault::Domain::Audit));
    ASSERT_TRUE(chain);
    EXPECT_TRUE(chain->ok);
    EXPECT_EQ(chain->eventsChecked, static_cast<std::int64_t>(bundle.audit_events.size()) + 1);
    auto last = audit::list(*db, f.tv.id(), &vk.domain(vault::Domain::Audit), 1, 0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at(0).eventType, "restore_completed");
}

// The schema as SQLite keeps it: every table and index with its text, by name.
std::vector<std::string> schema_of(database::Connection& db) {
    auto st = database::Statement::prepare(
        db, "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM sqlite_schema ORDER BY name");
    require(st, "schema");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    auto version = database::user_version(db);
    require(version, "user_version");
    out.push_back("user_version " + std::to_string(*version));
    return out;
}

TEST(RestoreToNew, TheRestoredSchemaIsAFreshVaultsWithEveryIndexWhole) {
    BackupVault f;
    const auto opened = opened_backup(f);
    const auto dest = f.out.path() / "vaults" / "restored";
    ASSERT_TRUE(backup::restore_to_new_vault(opened, dest));
    auto restored = database::open(dest / "vault.db");
    ASSERT_TRUE(restored);
    TempDir fresh_dir;
    auto fresh = database::open(fresh_dir.path() / "vault.db");
    ASSERT_TRUE(fresh && database::migrate(*fresh));
    EXPECT_EQ(schema_of(*restored), schema_of(*fresh));
    // Every index holds exactly its table's rows, and every foreign key finds its row.
    auto check = database::Statement::prepare(*restored, "PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->text(0), "ok");
    auto keys = database::Statement::prepare(*restored, "PRAGMA foreign_key_check");
    ASSERT_TRUE(keys);
    EXPECT_FALSE(*keys->step());
    // The records are found through an index made after the fill.
    const std::string through_index =
        "SELECT count(*) FROM records JOIN record_fields INDEXED BY idx_fields_record ON record_id = records.id";
    EXPECT_GT(count(*restored, through_index), 0);
    EXPECT_EQ(count(*restored, through_index), count(f.tv.db(), "SELECT count(*) FROM record_fields"));
}

// The opened backup's archive again, its rows as `edit` leaves them, sealed under the same key.
std::filesystem::path resealed(const backup::OpenedBackup& opened, const std::filesystem::path& to,
                               const std::function<void(backup::Bundle&)>& edit) {
    backup::Bundle bundle = bundle_of(opened);
    auto reader = backup::ArchiveReader::open_file(opened.archive);
    require(reader, "reopen");
    auto plain = backup::open_payload(
        opened.backup_key, opened.manifest,
        must(reader->read_entry(backup::payload_entry, std::uint64_t{1} << 30), "payload"));
    require(plain, "open payload");
    bundle.backup_envelope = must(backup::read_bundle(*plain), "bundle").backup_envelope;
    edit(bundle);
    backup::Manifest m = opened.manifest;
    auto payload = backup::seal_payload(opened.backup_key, m.backup_id, backup::bundle_to_json(bundle).bytes());
    require(payload, "seal");
    m.payload_chunks = payload->chunks;
    m.payload_hash = payload->hash;
    m.mac = backup::manifest_mac(opened.backup_key, m);
    auto writer = backup::ArchiveWriter::create(to);
    require(writer, "writer");
    const std::string manifest = backup::manifest_to_json(m);
    require(writer->add_bytes(backup::manifest_entry, Bytes(manifest.begin(), manifest.end()), true), "manifest");
    require(writer->add_bytes(backup::payload_entry, std::move(payload->frames), false), "payload");
    for (const auto& name : reader->list_blob_entries())
        require(writer->add_bytes(name, must(reader->read_entry(name, 1u << 30), "blob"), false), "blob");
    require(writer->finish(), "finish");
    return to;
}

TEST(RestoreToNew, ARowThatCannotBeWrittenStopsTheReadingAndLeavesNothing) {
    BackupVault f;
    const auto opened = opened_backup(f);
    // The first record names a column no table has; every table after it is still to be read.
    const auto damaged = resealed(opened, f.out.path() / "damaged.qfbackup", [](backup::Bundle& b) {
        b.records.at(0)["no_such_column"] = rows::Cell::of_integer(1);
    });
    auto reopened = backup::open_backup(damaged, kPass);
    ASSERT_TRUE(reopened) << reopened.error().message();
    const auto vaults = f.out.path() / "vaults";
    auto refused = backup::restore_to_new_vault(*reopened, vaults / "d");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "backup integrity check failed: payload contains an unknown column for records");
    EXPECT_TRUE(names_in(vaults).empty());
}

TEST(RestoreToNew, FailuresLeaveNoHalfVault) {
    BackupVault f;
    auto opened = opened_backup(f);
    const auto vaults = f.out.path() / "vaults";

    // A destination that already holds a vault.
    ASSERT_TRUE(backup::restore_to_new_vault(opened, vaults / "a"));
    auto again = backup::restore_to_new_vault(opened, vaults / "a");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "invalid input: destination already contains a vault");

    // A master key that does not open the restored keys: nothing is left behind.
    backup::OpenedBackup wrong = opened_backup(f, "second");
    wrong.master_key = Key32::random();
    auto refused = backup::restore_to_new_vault(wrong, vaults / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "backup integrity check failed: restored keys failed verification");
    EXPECT_EQ(names_in(vaults), std::vector<std::string>{"a"});

    // The rows are read from the archive again: one that changed since it was opened is refused.
    const auto archive = f.out.path() / "vault.qfbackup";
    const Bytes kept = read_file(archive);
    ASSERT_TRUE(files::write_whole(archive, read_file(f.backup("third"))));
    auto changed = backup::restore_to_new_vault(opened, vaults / "b");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "backup integrity check failed: archive changed since it was opened");
    EXPECT_EQ(names_in(vaults), std::vector<std::string>{"a"});
    ASSERT_TRUE(files::write_whole(archive, kept));

    // A destination that is a folder with something in it: the rename fails, the built vault stays.
    std::filesystem::create_directories(vaults / "c");
    ASSERT_TRUE(files::write_whole_text(vaults / "c" / "note", "x"));
    ASSERT_FALSE(backup::restore_to_new_vault(opened, vaults / "c"));
    const auto left = names_in(vaults);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".qf-restore-", 0), 0u);
    EXPECT_EQ(left[0].size(), std::string(".qf-restore-").size() + 36);
}

// The opened archive is read again through the descriptor it was opened by; a file written to in
// place since, through that very descriptor's file, is checked whole again rather than trusted.
TEST(RestoreToNew, AnArchiveWrittenInPlaceSinceItWasOpenedIsCheckedAgain) {
    BackupVault f;
    const auto opened = opened_backup(f);
    const auto archive = f.out.path() / "vault.qfbackup";
    const auto vaults = f.out.path() / "vaults";
    const Bytes kept = read_file(archive);
    const Bytes other = read_file(f.backup("other"));
    // A byte of the payload's sealed text, well inside the entry.
    const std::string name(backup::payload_entry);
    const auto at = std::search(kept.begin(), kept.end(), name.begin(), name.end()) - kept.begin();
    ASSERT_LT(static_cast<std::size_t>(at), kept.size());
    Bytes flipped = kept;
    flipped.at(static_cast<std::size_t>(at) + name.size() + 2000) ^= 0x01;
    const auto write_in_place = [&](const Bytes& bytes) {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);  // the same file, truncated
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    };
    struct Case {
        const char* what;
        const Bytes& bytes;
        bool restores;
    };
    for (const Case& c : {Case{"another backup", other, false}, Case{"one byte of the payload", flipped, false},
                          Case{"the bytes it had", kept, true}}) {
        SCOPED_TRACE(c.what);
        write_in_place(c.bytes);
        const auto dest = vaults / (std::string("v-") + (c.restores ? "whole" : "refused"));
        auto restored = backup::restore_to_new_vault(opened, dest);
        EXPECT_EQ(static_cast<bool>(restored), c.restores);
        if (!c.restores) {
            ASSERT_FALSE(restored);
            EXPECT_EQ(restored.error().code(), ErrorCode::BackupIntegrityFailed) << restored.error().message();
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
    }
    EXPECT_EQ(names_in(vaults), std::vector<std::string>{"v-whole"});
}

TEST(Merge, NewerBackupRecordsAreWrittenInPlaceAndQueued) {
    BackupVault f;
    // The record with the file, at a higher revision in the backup than it will be locally.
    must(records::update_record(f.tv.v(), f.record, draft("With a file, newer", {}, f.folder, {f.tag}),
                                records::ChangeType::Update),
         "update");
    const std::string sibling = create(f.tv, draft("Gone later", {field("username", "User", "ann")}));
    const auto opened = opened_backup(f);
    const std::size_t backup_records = bundle_of(opened).records.size();
    const std::int64_t backup_revision = f.tv.count("SELECT revision FROM records WHERE id = ?1", {f.record});

    f.tv.exec("UPDATE records SET revision = 1 WHERE id = ?1", {f.record});
    must(records::delete_folder(f.tv.v(), f.folder), "delete folder");
    must(records::purge_record(f.tv.v(), sibling), "purge");
    const std::int64_t revisions_before = f.tv.count("SELECT COUNT(*) FROM record_revisions WHERE record_id = ?1", {f.record});

    auto merged = backup::merge_into_current(f.tv.v(), opened);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->applied, 2u);                           // the older local record and the purged one
    EXPECT_EQ(merged->skipped, backup_records - 2);  // equal revisions
    // Updated in place: its tag, attachment and history stay; its folder is gone here, so it has none.
    EXPECT_EQ(f.tv.count("SELECT revision FROM records WHERE id = ?1", {f.record}), backup_revision);
    EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM record_tags WHERE record_id = ?1", {f.record}), 1);
    EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM attachments WHERE record_id = ?1", {f.record}), 1);
    EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM record_revisions WHERE record_id = ?1", {f.record}), revisions_before);
    EXPECT_EQ(text_of(f.tv, "SELECT folder_id FROM records WHERE id = ?1", f.record), "NULL");
    EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM record_fields WHERE record_id = ?1", {sibling}), 1);
    // Found again at once, and on their way to the other devices.
    EXPECT_EQ(found(f.tv, "Gone later"), std::vector<std::string>{sibling});
    for (const auto& id : {f.record, sibling}) {
        EXPECT_EQ(text_of(f.tv, "SELECT sync_status FROM sync_items WHERE object_id = ?1", id), "pending");
        EXPECT_EQ(f.tv.count("SELECT local_revision FROM sync_items WHERE object_id = ?1", {id}),
                  f.tv.count("SELECT revision FROM records WHERE id = ?1", {id}));
    }
    auto log = must(audit::list(f.tv.db(), f.tv.id(), &f.tv.key(vault::Domain::Audit), 1, 0), "audit");
    EXPECT_EQ(log[0].eventType, "restore_merged");
    EXPECT_EQ(log[0].detail.value_or(""),
              "{\"applied\":2,\"skipped\":" + std::to_string(merged->skipped) + ",\"diverged\":0}");

    // The same backup again: nothing newer is left.
    auto twice = backup::merge_into_current(f.tv.v(), opened);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->applied, 0u);
    EXPECT_EQ(twice->skipped, backup_records);
}

TEST(Merge, RefusalsAndAStopHalfWayLeaveNothingMerged) {
    // Each way of failing after some records were written: nothing of the merge stays, and no event.
    struct Case {
        const char* name;
        bool bad_field;       // Beta's field carries a column the table will not have when merged
        bool failing_audit;   // the event cannot be written
        std::size_t at_once;  // records taken at a time
        const char* error;
    };
    const Case cases[] = {
        {"a later record fails", true, false, 4096,
         "backup integrity check failed: payload contains an unknown column for record_fields"},
        {"a record of a later window fails", true, false, 1,
         "backup integrity check failed: payload contains an unknown column for record_fields"},
        {"the event fails", false, true, 4096, "internal error: database: no events now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupVault f;
        const std::string a = create(f.tv, draft("Alpha"));
        const std::string b = create(f.tv, draft("Beta", {field("text", "Note", "b")}));
        if (c.bad_field) {
            f.tv.exec("ALTER TABLE record_fields ADD COLUMN no_such_column INTEGER");
            f.tv.exec("UPDATE record_fields SET no_such_column = 1 WHERE record_id = ?1", {b});
        }
        backup::OpenedBackup opened = opened_backup(f);
        if (c.bad_field) f.tv.exec("ALTER TABLE record_fields DROP COLUMN no_such_column");
        must(records::purge_record(f.tv.v(), a), "purge a");
        must(records::purge_record(f.tv.v(), b), "purge b");

        const std::string own_id = opened.manifest.vault_id;
        opened.manifest.vault_id = uuid::new_v4_string();
        auto conflict = backup::merge_into_current(f.tv.v(), opened);
        ASSERT_FALSE(conflict);
        EXPECT_EQ(conflict.error().message(), "restore conflict");
        EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM records WHERE id = ?1", {a}), 0);
        opened.manifest.vault_id = own_id;

        if (c.failing_audit)
            f.tv.exec(
                "CREATE TRIGGER no_events BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no events "
                "now'); END");
        const std::int64_t events_before = f.tv.count("SELECT COUNT(*) FROM audit_events");
        const std::string queued_before = text_of(
            f.tv,
            "SELECT group_concat(object_id || sync_status || local_revision) FROM sync_items WHERE ?1 = ?1",
            "x");
        auto stopped = backup::merge_into_current(f.tv.v(), opened, c.at_once);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), c.error);
        // Alpha came before the failure and is not there either, nor found.
        for (const auto& id : {a, b}) {
            EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM records WHERE id = ?1", {id}), 0);
            EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM record_fields WHERE record_id = ?1", {id}), 0);
        }
        EXPECT_TRUE(found(f.tv, "Alpha").empty());
        EXPECT_EQ(text_of(f.tv,
                          "SELECT group_concat(object_id || sync_status || local_revision) FROM sync_items "
                          "WHERE ?1 = ?1",
                          "x"),
                  queued_before);
        EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM audit_events"), events_before);
        EXPECT_EQ(f.tv.count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'restore_merged'"), 0);

        if (c.failing_audit) {
            // Once the event can be written the same merge goes through whole.
            f.tv.exec("DROP TRIGGER no_events");
            auto merged = backup::merge_into_current(f.tv.v(), opened);
            ASSERT_TRUE(merged) << merged.error().message();
            EXPECT_EQ(merged->applied, 2u);
            EXPECT_EQ(found(f.tv, "Alpha"), std::vector<std::string>{a});
        }
    }
}

// A copy of the vault as a backup left it, open as another device would have it: the two then go
// their own ways, and a backup of the one is merged into the other.
struct PartedCopy {
    vault::UnlockedVault v;

    static PartedCopy of(const backup::OpenedBackup& opened, const std::filesystem::path& dir) {
        require(backup::restore_to_new_vault(opened, dir), "restore");
        auto db = database::open(dir / "vault.db");
        require(db, "open copy");
        auto domains = vault::load_domain_keys(*db, opened.manifest.vault_id, opened.master_key);
        require(domains, "copy keys");
        vault::UnlockedVault open(std::move(*db), opened.manifest.vault_id, dir,
                                  vault::VaultKeys{opened.master_key.clone(), std::move(*domains)},
                                  search::SearchIndex{}, uuid::new_v4_string(), DeviceIdentity::generate(),
                                  0);
        require(records::rebuild_index(open), "copy index");
        return PartedCopy{std::move(open)};
    }

    std::string title(const std::string& id) { return must(records::load_snapshot(v, id), "snapshot").title; }
    std::int64_t revision(const std::string& id) {
        return must(records::current_revision(v, id), "revision");
    }
    bool finds(const std::string& query, const std::string& id) {
        search::ListFilter filter;
        filter.query = query;
        filter.scope = "all";
        for (const auto& s : v.index.query(filter))
            if (s.id == id) return true;
        return false;
    }
    std::vector<std::string> history(const std::string& id) {
        std::vector<std::string> titles;
        for (const auto& row : must(records::list_revisions(v, id), "revisions"))
            titles.push_back(must(records::read_revision(v, id, row.revisionNumber), "revision row").title);
        return titles;
    }
};

TEST(Merge, ARecordChangedOnBothSidesKeepsThisVaultsVersionAndTheBackupsInItsHistory) {
    // Edits made here (in the open vault) and in the backup's vault after they parted.
    struct Case {
        const char* name;
        int here, there;
        enum { Applied, Skipped, Diverged } outcome;
    };
    const Case cases[] = {
        {"both once", 1, 1, Case::Diverged},               // the same revision number, other content
        {"here twice, there once", 2, 1, Case::Diverged},  // the backup's revision is lower
        {"here once, there twice", 1, 2, Case::Diverged},  // the backup's revision is higher
        {"there only", 0, 1, Case::Applied},
        {"there only, twice", 0, 2, Case::Applied},
        {"here only", 1, 0, Case::Skipped},
        {"neither", 0, 0, Case::Skipped},
    };
    auto edit = [](vault::UnlockedVault& v, const std::string& id, const std::string& title) {
        must(records::update_record(v, id, draft(title, {field("password", "Password", title + " pw", true)}),
                                    records::ChangeType::Update),
             "edit");
    };

    // All records in one window, and a window of two, each read in a pass over the archive of its own.
    for (const std::size_t at_once : {std::size_t{4096}, std::size_t{2}}) {
        SCOPED_TRACE(at_once);
        BackupVault f;
        std::vector<std::string> ids;
        for (const Case& c : cases)
            ids.push_back(create(f.tv, draft(c.name, {field("password", "Password", "pw", true)})));
        auto parted = backup::open_backup(f.backup("parted.qfbackup"), kPass);
        ASSERT_TRUE(parted);
        PartedCopy here = PartedCopy::of(*parted, f.out.path() / "here");

        std::vector<std::int64_t> revision_before;
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            for (int n = 1; n <= cases[k].here; ++n)
                edit(here.v, ids[k], std::string(cases[k].name) + ": here " + std::to_string(n));
            for (int n = 1; n <= cases[k].there; ++n)
                edit(f.tv.v(), ids[k], std::string(cases[k].name) + ": there " + std::to_string(n));
            revision_before.push_back(here.revision(ids[k]));
        }
        const auto opened = opened_backup(f);
        const std::size_t backup_records = bundle_of(opened).records.size();

        auto merged = backup::merge_into_current(here.v, opened, at_once);
        ASSERT_TRUE(merged) << merged.error().message();
        EXPECT_EQ(merged->applied, 2u);
        EXPECT_EQ(merged->diverged, 3u);
        EXPECT_EQ(merged->skipped, backup_records - 5);

        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(c.name);
            const std::string mine =
                c.here ? std::string(c.name) + ": here " + std::to_string(c.here) : c.name;
            const std::string theirs =
                c.there ? std::string(c.name) + ": there " + std::to_string(c.there) : c.name;
            const auto history = here.history(ids[k]);
            const bool kept = std::find(history.begin(), history.end(), theirs) != history.end();
            switch (c.outcome) {
                case Case::Diverged:
                    EXPECT_EQ(here.title(ids[k]), mine);
                    EXPECT_TRUE(kept) << "the backup's version is not in the history";
                    // Past the kept version, on its way to the other devices, and found as it is here.
                    EXPECT_GT(here.revision(ids[k]), revision_before[k]);
                    EXPECT_TRUE(here.finds(mine, ids[k]));
                    break;
                case Case::Applied:
                    EXPECT_EQ(here.title(ids[k]), theirs);
                    EXPECT_TRUE(here.finds(theirs, ids[k]));
                    break;
                case Case::Skipped:
                    EXPECT_EQ(here.title(ids[k]), mine);
                    EXPECT_EQ(here.revision(ids[k]), revision_before[k]);
                    break;
            }
        }
        auto log =
            must(audit::list(here.v.conn, here.v.vault_id, &here.v.keys.domain(vault::Domain::Audit), 1, 0),
                 "audit");
        EXPECT_EQ(log[0].eventType, "restore_merged");
        EXPECT_EQ(log[0].detail.value_or(""),
                  "{\"applied\":2,\"skipped\":" + std::to_string(backup_records - 5) + ",\"diverged\":3}");

        // The same backup again: everything it holds is here now, as the current version or in history.
        auto twice = backup::merge_into_current(here.v, opened, at_once);
        ASSERT_TRUE(twice) << twice.error().message();
        EXPECT_EQ(twice->applied, 0u);
        EXPECT_EQ(twice->diverged, 0u);
        EXPECT_EQ(twice->skipped, backup_records);
    }
}

}  // namespace
}  // namespace qf::testing
