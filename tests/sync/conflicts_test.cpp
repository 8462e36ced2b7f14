// Conflicts: recorded when both devices changed a record, listed with the fields that differ but no
// secret value, and resolved in each of the three ways so that both devices end with the same records.
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/b64.hpp"
#include "base/uuid.hpp"
#include "src/devices/devices.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/remote_object.hpp"
#include "src/vault/vault.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

// Both devices change the record; `first` syncs first, so the conflict opens on `second`, which
// pushes its version in the same run, and `first` then takes that version in.
std::string conflict_on(TwoDevices& two, vault::UnlockedVault& first, vault::UnlockedVault& second,
                        const std::string& id) {
    two.edit(first, id, "from first");
    two.edit(second, id, "from second");
    two.run(first);
    const sync::SyncSummary s = two.run(second);
    require(s.conflicts == 1, "one conflict");
    two.run(first);
    auto listed = must(sync::list_conflicts(second), "list");
    require(listed.size() == 1, "listed");
    return listed[0].id;
}

TEST(Conflicts, ListedWithBothTitlesAndTheFieldsThatDiffer) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    conflict_on(two, two.a(), two.b(), id);
    const ConflictView c = must(sync::list_conflicts(two.b()))[0];
    EXPECT_EQ(c.objectId, id);
    EXPECT_EQ(c.objectType, "record");
    EXPECT_EQ(c.localTitle, "from second");
    EXPECT_EQ(c.remoteTitle, "from first");
    EXPECT_TRUE(c.localUpdatedAt && c.remoteUpdatedAt);
    // Each edit rewrote the note; the field a side holds is listed as that side's.
    ASSERT_EQ(c.localFields.size(), 1u);
    ASSERT_EQ(c.remoteFields.size(), 1u);
    EXPECT_EQ(c.localFields[0].label, "note");
    EXPECT_EQ(c.localFields[0].value, "from second");
    EXPECT_EQ(c.remoteFields[0].value, "from first");
    EXPECT_EQ(item(two.b(), id).conflict_id, c.id);
    EXPECT_EQ(must(sync::status(two.b())).unresolvedConflicts, 1u);

    auto unknown = sync::resolve_conflict(two.b(), "nope", "keep_local");
    EXPECT_EQ(unknown.error().code(), ErrorCode::RecordNotFound);
    auto merge = sync::resolve_conflict(two.b(), c.id, "merge");
    EXPECT_EQ(merge.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(merge.error().detail(), "unknown resolution: merge");
    must(sync::resolve_conflict(two.b(), c.id, "keep_local"));
    EXPECT_EQ(sync::resolve_conflict(two.b(), c.id, "keep_local").error().code(), ErrorCode::RecordNotFound);
    EXPECT_TRUE(must(sync::list_conflicts(two.b())).empty());
}

TEST(Conflicts, ListTheChangedFieldsOnlyAndNeverASecretValue) {
    TwoDevices two;
    const auto fields = [](const std::string& user, const std::string& password) {
        return std::vector{field("username", "User", user), field("password", "Password", password, true, 1),
                           field("url", "Site", "https://bank.example", false, 2)};
    };
    const std::string id = must(records::create_record(two.a(), draft("Bank", fields("alice", "first secret")))).summary.id;
    two.settle();
    must(records::update_record(two.a(), id, draft("Bank", fields("alice", "second secret")), records::ChangeType::Update));
    must(records::update_record(two.b(), id, draft("Bank (B)", fields("bob", "third secret")), records::ChangeType::Update));
    two.run(two.a());
    require(two.run(two.b()).conflicts == 1, "one conflict");
    const ConflictView c = must(sync::list_conflicts(two.b()))[0];
    const auto shown = [](const std::vector<FieldView>& list) {
        std::vector<std::pair<std::string, std::optional<std::string>>> out;
        for (const FieldView& f : list) out.emplace_back(f.label, f.value);
        return out;
    };
    using Shown = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The unchanged site is left out; the password is named on both sides, its values never.
    EXPECT_EQ(shown(c.localFields), (Shown{{"User", "bob"}, {"Password", std::nullopt}}));
    EXPECT_EQ(shown(c.remoteFields), (Shown{{"User", "alice"}, {"Password", std::nullopt}}));
    EXPECT_TRUE(c.localFields[1].isSensitive && c.remoteFields[1].isSensitive);
    EXPECT_EQ(c.localFields[1].fieldType, "password");
}

TEST(Conflicts, EachSidesHiddenValueIsRevealedAndAuditedUntilResolved) {
    TwoDevices two;
    const auto fields = [](const std::string& password) {
        return std::vector{field("username", "User", "alice"), field("password", "Password", password, true, 1)};
    };
    const std::string id = must(records::create_record(two.a(), draft("Bank", fields("first secret")))).summary.id;
    two.settle();
    must(records::update_record(two.a(), id, draft("Bank", fields("second secret")), records::ChangeType::Update));
    must(records::update_record(two.b(), id, draft("Bank", fields("third secret")), records::ChangeType::Update));
    two.run(two.a());
    require(two.run(two.b()).conflicts == 1, "one conflict");
    const ConflictView c = must(sync::list_conflicts(two.b()))[0];
    ASSERT_EQ(c.localFields.size(), 1u);
    ASSERT_EQ(c.remoteFields.size(), 1u);
    const auto reveals = [&] {
        std::vector<std::string> out;
        for (const auto& e : must(audit::list(two.b().conn, two.b().vault_id, &two.b().keys.domain(vault::Domain::Audit), 500, 0)))
            if (e.eventType == "field_revealed") out.push_back(e.recordId.value_or("-") + " " + e.detail.value_or(""));
        return out;
    };
    const std::string event = id + R"( {"fieldType":"password"})";

    EXPECT_EQ(must(sync::reveal_conflict_field(two.b(), c.id, "local", c.localFields[0].id)).view(), "third secret");
    EXPECT_EQ(must(sync::reveal_conflict_field(two.b(), c.id, "remote", c.remoteFields[0].id)).view(), "second secret");
    EXPECT_EQ(reveals(), (std::vector<std::string>{event, event}));

    struct Refused {
        const char* conflict;
        const char* side;
        const char* field;
        ErrorCode code;
    };
    const std::string cid = c.id, fid = c.localFields[0].id;
    for (const Refused& r : {Refused{"nope", "local", fid.c_str(), ErrorCode::RecordNotFound},
                             Refused{cid.c_str(), "local", "no-such-field", ErrorCode::RecordNotFound},
                             Refused{cid.c_str(), "both", fid.c_str(), ErrorCode::InvalidInput}}) {
        SCOPED_TRACE(std::string(r.conflict) + " " + r.side + " " + r.field);
        auto refused = sync::reveal_conflict_field(two.b(), r.conflict, r.side, r.field);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), r.code);
    }
    EXPECT_EQ(sync::reveal_conflict_field(two.b(), cid, "both", fid).error().detail(), "unknown side: both");

    VaultSettings gated;
    gated.reauthForReveal = true;
    must(vault::save_settings(two.b().conn, two.b().vault_id, gated));
    two.b().reauth_until = 0;
    EXPECT_EQ(sync::reveal_conflict_field(two.b(), cid, "local", fid).error().code(), ErrorCode::ReauthRequired);
    must(vault::save_settings(two.b().conn, two.b().vault_id, VaultSettings{}));

    must(sync::resolve_conflict(two.b(), cid, "keep_local"));
    EXPECT_EQ(sync::reveal_conflict_field(two.b(), cid, "local", fid).error().code(), ErrorCode::RecordNotFound);
    EXPECT_EQ(reveals().size(), 2u) << "a refused reveal writes no event";
}

// The other version is named by the device that made it, as this device's registry calls that
// device; a side stored before its author was kept with it, or an author no longer listed, names
// none.
TEST(Conflicts, NameTheDeviceThatMadeTheOtherVersion) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    const std::string cid = conflict_on(two, two.a(), two.b(), id);
    EXPECT_EQ(must(sync::list_conflicts(two.b()))[0].remoteDeviceName, std::string(devices::kUnnamedDevice));
    must(devices::rename_device(two.b(), two.a().device_id, "Kitchen laptop"));
    EXPECT_EQ(must(sync::list_conflicts(two.b()))[0].remoteDeviceName, "Kitchen laptop");

    auto& db = two.b().conn;
    auto read = database::Statement::prepare(db, "SELECT remote_version_enc FROM conflicts WHERE id=?1");
    ASSERT_TRUE(read);
    read->bind_text(1, cid);
    ASSERT_TRUE(must(read->step()));
    sync::StoredConflictSide side = must(sync::read_conflict_side(read->blob(0)));
    EXPECT_EQ(side.device, two.a().device_id);
    for (const std::optional<std::string>& author : {std::optional<std::string>{}, std::optional<std::string>{"gone"}}) {
        side.device = author;
        auto write = database::Statement::prepare(db, "UPDATE conflicts SET remote_version_enc=?2 WHERE id=?1");
        ASSERT_TRUE(write);
        write->bind_text(1, cid).bind_blob(2, sync::conflict_side_to_bytes(side));
        ASSERT_TRUE(write->run());
        const ConflictView c = must(sync::list_conflicts(two.b()))[0];
        EXPECT_EQ(c.remoteDeviceName, std::nullopt);
        EXPECT_EQ(c.remoteTitle, "from first") << "the side reads on as before";
    }
}

struct Resolution {
    const char* name;
    std::string title;             // the record's title on both devices at the end
    std::optional<std::string> copy;  // the title of a conflict copy, when one is made
};

TEST(Conflicts, EveryResolutionConvergesOnBothDevices) {
    const Resolution cases[] = {
        {"keep_local", "from second", std::nullopt},
        {"keep_remote", "from first", std::nullopt},
        {"keep_both", "from second", "from first (conflict copy)"},
    };
    for (const Resolution& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices two;
        const std::string id = two.create(two.a(), "Bank");
        two.settle();
        const std::string conflict = conflict_on(two, two.a(), two.b(), id);
        must(sync::resolve_conflict(two.b(), conflict, c.name));
        two.settle();

        const auto on_a = contents(two.a()), on_b = contents(two.b());
        EXPECT_EQ(on_a, on_b);
        EXPECT_EQ(title(two.a(), id), c.title);
        EXPECT_EQ(on_a.size(), c.copy ? 2u : 1u);
        if (c.copy) {
            for (const auto& [rid, text] : on_a) {
                if (rid != id) {
                    EXPECT_EQ(title(two.a(), rid), *c.copy);
                }
            }
        }
        for (vault::UnlockedVault* v : {&two.a(), &two.b()}) {
            const SyncStatus s = must(sync::status(*v));
            EXPECT_EQ(s.pendingPush, 0u);
            EXPECT_EQ(s.unresolvedConflicts, 0u);
            EXPECT_TRUE(chain_verifies(*v));
        }
        EXPECT_THAT(event_types(two.b()), ::testing::Contains("conflict_resolved"));
    }
}

// A resolution commits with its event: when the event cannot be stored, the records, the queue,
// the conflict and the index are as they were, and the resolution can simply be made again.
TEST(Conflicts, AResolutionWhoseEventFailsChangesNothing) {
    for (const char* resolution : {"keep_local", "keep_remote", "keep_both"}) {
        SCOPED_TRACE(resolution);
        TwoDevices two;
        const std::string id = two.create(two.a(), "Bank");
        two.settle();
        const std::string conflict = conflict_on(two, two.a(), two.b(), id);
        vault::UnlockedVault& v = two.b();
        const auto before = contents(v);
        const records::SyncItem queued = item(v, id);
        const std::size_t indexed = v.index.size();
        ASSERT_EQ(sqlite3_exec(v.conn.handle(),
                               "CREATE TEMP TRIGGER fail_event BEFORE INSERT ON main.audit_events "
                               "WHEN NEW.event_type = 'conflict_resolved' "
                               "BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_FALSE(sync::resolve_conflict(v, conflict, resolution));
        ASSERT_EQ(sqlite3_exec(v.conn.handle(), "DROP TRIGGER temp.fail_event", nullptr, nullptr, nullptr), SQLITE_OK);

        EXPECT_EQ(contents(v), before);
        EXPECT_EQ(item(v, id).sync_status, queued.sync_status);
        EXPECT_EQ(item(v, id).conflict_id, queued.conflict_id);
        EXPECT_EQ(v.index.size(), indexed);
        EXPECT_EQ(must(sync::list_conflicts(v)).size(), 1u);
        EXPECT_TRUE(sync::resolve_conflict(v, conflict, resolution));
        EXPECT_EQ(must(sync::list_conflicts(v)).size(), 0u);
    }
}

// Deleted here, edited there: keeping the local side is keeping the deletion, which must reach
// the other device rather than wait for ever.
TEST(Conflicts, KeepLocalOfARecordDeletedHereQueuesItsDeletion) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    two.edit(two.a(), id, "edited on a");
    two.run(two.a());
    must(records::purge_record(two.b(), id));
    ASSERT_EQ(two.run(two.b()).conflicts, 1u);
    const ConflictView c = must(sync::list_conflicts(two.b()))[0];
    EXPECT_FALSE(c.localTitle) << "the local side is a deletion";

    must(sync::resolve_conflict(two.b(), c.id, "keep_local"));
    EXPECT_EQ(item(two.b(), id).sync_status, "tombstone_pending");
    two.settle();
    EXPECT_EQ(must(sync::status(two.b())).pendingPush, 0u);
    EXPECT_EQ(contents(two.a()).count(id), 0u);
    EXPECT_EQ(contents(two.a()), contents(two.b()));
}

TEST(Conflicts, KeepRemoteOfADeletionThereRestoresTheRecordEverywhere) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    two.edit(two.a(), id, "edited on a");
    two.run(two.a());
    must(records::purge_record(two.b(), id));
    two.run(two.b());
    two.run(two.a());  // a takes b's deletion in
    must(sync::resolve_conflict(two.b(), must(sync::list_conflicts(two.b()))[0].id, "keep_remote"));
    two.settle();
    EXPECT_EQ(title(two.a(), id), "edited on a");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
}

// keep_remote writes over the record in place: what hangs off its row (attachments) stays.
TEST(Conflicts, KeepRemoteKeepsTheRecordsAttachments) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    two.a_vault().add_attachment_row(id, "scan.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    const std::string conflict = conflict_on(two, two.b(), two.a(), id);
    must(sync::resolve_conflict(two.a(), conflict, "keep_remote"));
    EXPECT_EQ(title(two.a(), id), "from first");
    EXPECT_EQ(two.a_vault().count("SELECT COUNT(*) FROM attachments WHERE record_id = ?1", {id}), 1);
}

// A remote side whose record row names another id: keep_both still keeps the conflict's record.
TEST(Conflicts, KeepBothKeepsTheConflictsOwnRecordId) {
    TwoDevices two;
    auto& v = two.a();
    const std::string id = two.create(v, "Mine");
    sync::RecordPayload theirs = *must(sync::load_record_payload(v, id));
    theirs.record["id"] = rows::Cell::of_text("someone-else");
    theirs.fields.clear();
    const std::string pseudonym = sync::vault_pseudonym(v);
    auto sealed = must(sync::seal_record_payload(v.keys.domain(vault::Domain::Sync), pseudonym, id, 2, false, theirs));
    sync::RemoteObject object;
    object.vault = pseudonym;
    object.object_id = id;
    object.revision = 2;
    object.payload_b64 = sealed.payload_b64;
    object.payload_hash = sealed.payload_hash;
    must(sync::record_conflict(v, pseudonym, object, item(v, id), must(sync::load_record_payload(v, id))));

    must(sync::resolve_conflict(v, must(sync::list_conflicts(v))[0].id, "keep_both"));
    EXPECT_FALSE(must(records::record_exists(v.conn, v.vault_id, "someone-else")));
    EXPECT_EQ(title(v, id), "Mine");
    EXPECT_EQ(contents(v).size(), 2u);
    EXPECT_EQ(item(v, id).sync_status, "pending");
    EXPECT_FALSE(item(v, id).conflict_id);
}

// A deletion from another device: the record's files go only once the rows are gone for good, and a
// reference that is not a blob name never names a file: it is skipped, the deletion stands.
TEST(RemoteTombstone, FilesAreDeletedOnlyAfterTheDeletionCommitted) {
    TestVault tv;
    const std::string id = tv.add_record({.title = "x"});
    const std::string kept = tv.add_attachment_row(id, "a.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    const std::string odd = tv.add_attachment_row(id, "b.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    tv.exec("UPDATE attachments SET blob_ref = '../victim' WHERE id = ?1", {odd});
    const fs::path blob = vault::blob_path(tv.dir(), kept + ".qfb");
    const fs::path victim = tv.dir() / "victim";
    fs::create_directories(blob.parent_path());
    std::ofstream(blob) << "sealed";
    std::ofstream(victim) << "not ours";

    tv.exec("CREATE TRIGGER hold BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_FALSE(sync::apply_remote_tombstone(tv.v(), id));
    EXPECT_TRUE(fs::exists(blob)) << "the rows are still there, so is the file";
    tv.exec("DROP TRIGGER hold");

    must(sync::apply_remote_tombstone(tv.v(), id, records::TombstoneRow{3, 3, records::kSyncSynced}));
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_FALSE(must(records::record_exists(tv.db(), tv.id(), id)));
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM attachments WHERE record_id = ?1", {id}), 0);
    EXPECT_EQ(item(tv.v(), id).sync_status, "synced");
}

// A file that cannot be removed once another device's deletion committed is passed over: the
// deletion stands and answers as done, and the other files still go.
TEST(RemoteTombstone, AFileThatCannotBeRemovedIsPassedOver) {
    TestVault tv;
    const std::string id = tv.add_record({.title = "x"});
    const std::string stuck = tv.add_attachment_row(id, "a.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    const std::string gone = tv.add_attachment_row(id, "b.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    const fs::path blob = vault::blob_path(tv.dir(), stuck + ".qfb");
    const fs::path other = vault::blob_path(tv.dir(), gone + ".qfb");
    fs::create_directories(blob / "in the way");
    std::ofstream(other) << "sealed";

    must(sync::apply_remote_tombstone(tv.v(), id, records::TombstoneRow{3, 3, records::kSyncSynced}));
    EXPECT_FALSE(must(records::record_exists(tv.db(), tv.id(), id)));
    EXPECT_EQ(item(tv.v(), id).sync_status, "synced");
    EXPECT_TRUE(fs::exists(blob));
    EXPECT_FALSE(fs::exists(other));
}

// Another device's deletion taken in by a pull: the record's files go only once the pull's batch has
// committed, so a batch that fails at its commit keeps them with the record.
TEST(RemoteTombstone, AFailedPullKeepsTheFilesOfTheRecordsItDeleted) {
    TwoDevices two;
    auto& a = two.a();
    const std::string id = two.create(a, "Doomed");
    const std::string attachment = two.a_vault().add_attachment_row(id, "a.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    const fs::path blob = vault::blob_path(two.a_vault().dir(), attachment + ".qfb");
    fs::create_directories(blob.parent_path());
    std::ofstream(blob) << "sealed";
    two.settle();
    must(records::purge_record(two.b(), id));
    two.run(two.b());

    // Checked only when the batch commits: the deletion itself goes through.
    two.a_vault().exec("CREATE TABLE hold (record_id TEXT REFERENCES records(id) DEFERRABLE INITIALLY DEFERRED)");
    two.a_vault().exec("INSERT INTO hold VALUES (?1)", {id});
    EXPECT_FALSE(sync::sync_now(a, two.last_runs[&a]));
    EXPECT_TRUE(must(records::record_exists(a.conn, a.vault_id, id)));
    EXPECT_TRUE(fs::exists(blob));

    two.a_vault().exec("DROP TABLE hold");
    two.run(a);
    EXPECT_FALSE(must(records::record_exists(a.conn, a.vault_id, id)));
    EXPECT_FALSE(fs::exists(blob));
}

// Another device's deletion of a record whose attachment row names no blob, or whose file cannot be
// removed: the run that takes it answers as usual, the deletion stands, and the same run takes the
// other device's other changes and pushes this device's own. A keep_remote of such a deletion
// resolves the conflict in the same way.
TEST(RemoteTombstone, ABadReferenceOrAStuckFileDoesNotHoldTheRun) {
    struct Case {
        const char* name;
        std::function<void(TestVault&, const std::string& attachment)> spoil;
    };
    const std::vector<Case> cases = {
        {"a reference outside blobs",
         [](TestVault& tv, const std::string& attachment) {
             tv.exec("UPDATE attachments SET blob_ref = '../victim' WHERE id = ?1", {attachment});
         }},
        {"a file that cannot be removed",
         [](TestVault& tv, const std::string& attachment) {
             fs::create_directories(vault::blob_path(tv.dir(), attachment + ".qfb") / "in the way");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices two;
        auto& a = two.a();
        const std::string doomed = two.create(a, "Doomed");
        const std::string theirs = two.create(a, "Theirs");
        const std::string mine = two.create(a, "Mine");
        const std::string attachment = two.a_vault().add_attachment_row(doomed, "a.pdf", std::nullopt, "2026-01-01T00:00:00Z");
        const fs::path victim = two.a_vault().dir() / "victim";
        std::ofstream(victim) << "not ours";
        c.spoil(two.a_vault(), attachment);
        two.settle();
        must(records::purge_record(two.b(), doomed));
        two.edit(two.b(), theirs, "Theirs, edited on B");
        two.run(two.b());
        two.edit(a, mine, "Mine, edited on A");

        const auto taken = sync::sync_now(a, two.last_runs[&a]);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_FALSE(must(records::record_exists(a.conn, a.vault_id, doomed)));
        EXPECT_TRUE(fs::exists(victim));
        EXPECT_EQ(title(a, theirs), "Theirs, edited on B");
        EXPECT_EQ(item(a, mine).sync_status, "synced");
        two.run(two.b());
        EXPECT_EQ(title(two.b(), mine), "Mine, edited on A");
        EXPECT_EQ(contents(a), contents(two.b()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keep_remote: ") + c.name);
        TwoDevices two;
        auto& a = two.a();
        const std::string doomed = two.create(a, "Doomed");
        two.settle();
        const std::string attachment = two.a_vault().add_attachment_row(doomed, "a.pdf", std::nullopt, "2026-01-01T00:00:00Z");
        c.spoil(two.a_vault(), attachment);
        must(records::purge_record(two.b(), doomed));
        two.run(two.b());
        two.edit(a, doomed, "Doomed, edited on A");
        ASSERT_EQ(two.run(a).conflicts, 1u);
        const auto resolved = sync::resolve_conflict(a, must(sync::list_conflicts(a))[0].id, "keep_remote");
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_FALSE(must(records::record_exists(a.conn, a.vault_id, doomed)));
        EXPECT_TRUE(must(sync::list_conflicts(a)).empty());
    }
}

}  // namespace
}  // namespace qf::testing
