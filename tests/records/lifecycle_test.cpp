/*
 * Exercises the operations on an existing record: favourite, archive, trash, purge, duplicate,
 * title suffix and restore of an earlier revision. A test makes its record through the fixture's
 * create, runs the operation on the open vault, and then compares the places that must agree: the
 * record row, its sync_items entry, the audit events, the history rows and the in-memory index.
 * The operations differ in which of these they touch, and the tests pin that down. Revision
 * numbers in the expectations count every earlier step, so adding or removing a step shifts them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "src/records/folders.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/record_views.hpp"
#include "src/records/tags.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

// Joins revision, sync state and favourite flag into one string, such as "1 dirty 0". In SQL a
// NULL in any part would make the whole result NULL.
std::string row_state(TestVault& tv, const std::string& id) {
    return text_of(tv, "SELECT revision || ' ' || sync_state || ' ' || favourite FROM records WHERE id = ?1", id);
}
// Includes the queue row's own id, so an equal prefix before and after a change shows that the row
// was updated in place and not replaced by a new one.
std::string queue_state(TestVault& tv, const std::string& id) {
    return text_of(tv, "SELECT id || ' ' || local_revision || ' ' || sync_status FROM sync_items WHERE object_id = ?1", id);
}

TEST(RecordLifecycle, FavouriteChangesNeitherRevisionNorQueueNorAudit) {
    TestVault tv;
    const std::string id = create(tv, draft("Fav", {field("username", "u", "fav-user")}));
    // Starting from 'synced' means that the "dirty" seen below can only come from set_favourite.
    // The revision stays 1 all the same.
    tv.exec("UPDATE records SET sync_state = 'synced' WHERE id = ?1", {id});
    const std::string queued = queue_state(tv, id);
    ASSERT_TRUE(set_favourite(tv.v(), id, true));
    EXPECT_EQ(row_state(tv, id), "1 dirty 1");
    EXPECT_EQ(queue_state(tv, id), queued);
    EXPECT_EQ(events(tv), std::vector<std::string>{"record_created"});
    search::ListFilter favourites;
    favourites.favouritesOnly = true;
    ASSERT_EQ(tv.v().index.query(favourites).size(), 1u);
    // The entry is still found by its field text after the change, so updating the flag must not
    // cost the index the rest of the entry.
    EXPECT_EQ(found(tv, "fav-user"), std::vector<std::string>{id});
    EXPECT_EQ(set_favourite(tv.v(), "no-such-record", true).error().code(), ErrorCode::RecordNotFound);
}

TEST(RecordLifecycle, ArchiveAndTrashRaiseTheRevisionQueueAuditAndMoveTheRecordBetweenScopes) {
    struct Step {
        TimestampFlag flag;
        bool set;
        const char* event;
        const char* scope;  // where the record is listed afterwards
        bool archived, trashed;
    };
    // The steps run on one record, each starting from the state the last one left. Trash wins over
    // archive when the scope is chosen, but the archive flag survives beneath it: a record that is
    // archived and then trashed is listed under "trashed", and returns to "archived" when
    // restored.
    const std::vector<Step> steps{
        {TimestampFlag::Archived, true, "record_archived", "archived", true, false},
        {TimestampFlag::Trashed, true, "record_trashed", "trashed", true, true},
        {TimestampFlag::Trashed, true, "record_trashed", "trashed", true, true},  // again: restarts the period
        {TimestampFlag::Trashed, false, "record_restored", "archived", true, false},
        {TimestampFlag::Trashed, false, "record_restored", "archived", true, false},  // not in the trash: still counts
        {TimestampFlag::Archived, false, "record_unarchived", "active", false, false},
    };
    TestVault tv;
    const std::string id = create(tv, draft("Moving"));
    const std::string queue_id = text_of(tv, "SELECT id FROM sync_items WHERE object_id = ?1", id);
    std::vector<std::string> expected_events{"record_created"};
    std::int64_t revision = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.event);
        // Resets the queue entry before each step, so "pending" has to be set again by that step
        // and cannot be left over from the one before.
        tv.exec("UPDATE sync_items SET sync_status = 'synced' WHERE object_id = ?1", {id});
        ASSERT_TRUE(set_timestamp_flag(tv.v(), id, s.flag, s.set));
        // Every step counts, even one that sets a flag to the value it already has: six steps take
        // the revision from 1 to 7.
        ++revision;
        EXPECT_EQ(row_state(tv, id), std::to_string(revision) + " dirty 0");
        EXPECT_EQ(queue_state(tv, id), queue_id + " " + std::to_string(revision) + " pending");
        expected_events.push_back(s.event);
        EXPECT_EQ(events(tv), expected_events);
        if (s.flag == TimestampFlag::Trashed && s.set) {
            // SQLite gives 1 for a true comparison. The trash time must equal the time of this
            // very change, also when the record was in the trash already.
            EXPECT_EQ(text_of(tv, "SELECT trashed_at = updated_at FROM records WHERE id = ?1", id), "1");
        }
        // Exactly one of the three scopes may list the record; the other two must return nothing.
        for (const char* scope : {"active", "archived", "trashed"})
            EXPECT_EQ(found(tv, "moving", scope).size(), std::string(scope) == s.scope ? 1u : 0u) << scope;
        const search::Doc* doc = tv.v().index.find(id);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->summary.archived, s.archived);
        EXPECT_EQ(doc->summary.trashed, s.trashed);
    }
    // Six flag changes have raised the revision, yet the history still has a single row, because
    // these changes store no content.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions WHERE record_id = ?1", {id}), 1);
    EXPECT_EQ(set_timestamp_flag(tv.v(), "no-such-record", TimestampFlag::Trashed, true).error().code(),
              ErrorCode::RecordNotFound);
}

// Sets up a trashed record with two attachments, of which only the second has a file on disk. The
// tests rely on this: a successful purge has to cope with the missing file, and a failed one has
// to leave files[1] in place.
class PurgeTest : public ::testing::Test {
protected:
    TestVault tv;
    std::string id;
    std::vector<std::filesystem::path> files;

    void SetUp() override {
        id = create(tv, draft("Doomed", {field("username", "u", "doomed-user")}));
        std::filesystem::create_directories(tv.dir() / "blobs");
        for (const char* name : {"a.txt", "b.txt"}) {
            const std::string aid = tv.add_attachment_row(id, name, std::nullopt, "2026-01-01T00:00:00Z");
            // A blob file is named after its attachment's id, which lets a later test get the id
            // back from the file's stem.
            files.push_back(tv.dir() / "blobs" / (aid + ".qfb"));
        }
        // The first file is already missing; the second is there.
        std::ofstream(files[1]) << "sealed bytes";
        must(set_timestamp_flag(tv.v(), id, TimestampFlag::Trashed, true));  // revision 2, queued
    }
};

TEST_F(PurgeTest, DeletesTheRecordItsRowsAndFilesAndLeavesATombstone) {
    const std::string queue_id = text_of(tv, "SELECT id FROM sync_items WHERE object_id = ?1", id);
    ASSERT_TRUE(purge_record(tv.v(), id));
    EXPECT_FALSE(std::filesystem::exists(files[1]));
    // Each string holds a table and the column to match, and " = ?1" is appended to it, giving for
    // example "attachments WHERE record_id = ?1".
    for (const char* table : {"records WHERE id", "attachments WHERE record_id", "record_fields WHERE record_id",
                              "record_revisions WHERE record_id"})
        EXPECT_EQ(tv.count(std::string("SELECT COUNT(*) FROM ") + table + " = ?1", {id}), 0) << table;
    // The queue entry outlives the record. It keeps its id and moves from revision 2, set by the
    // trashing, to 3, so the deletion itself can still be synced.
    EXPECT_EQ(queue_state(tv, id), queue_id + " 3 tombstone_pending");
    EXPECT_EQ(events(tv).back(), "record_purged");
    EXPECT_EQ(tv.v().index.find(id), nullptr);
    EXPECT_EQ(purge_record(tv.v(), id).error().code(), ErrorCode::RecordNotFound);
}

TEST_F(PurgeTest, AFailedTransactionKeepsTheRecordAndItsFiles) {
    // The trigger makes the DELETE on records abort, which fails the transaction late. Files
    // cannot be rolled back, so they may be removed only once the database change has succeeded;
    // otherwise the surviving attachment rows would point at nothing.
    tv.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = purge_record(tv.v(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_TRUE(std::filesystem::exists(files[1]));
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM attachments WHERE record_id = ?1", {id}), 2);
    // "pending" is the status left by the trashing, so the tombstone was rolled back together with
    // the rest.
    EXPECT_EQ(text_of(tv, "SELECT sync_status FROM sync_items WHERE object_id = ?1", id), "pending");
    EXPECT_EQ(found(tv, "doomed-user"), std::vector<std::string>{id});
    EXPECT_NE(events(tv).back(), "record_purged");
}

// A reference that is no blob name is never used as a path, and the purge stops on it before
// anything changes: whichever row holds it, no file is removed and the record keeps everything.
TEST_F(PurgeTest, AReferenceOutsideTheBlobsFolderStopsThePurgeBeforeAnythingChanges) {
    for (const std::filesystem::path& file : files) {
        const std::string attachment = file.stem().string();
        SCOPED_TRACE(attachment);
        // Gives both rows a proper reference again, undoing the bad one of the previous round.
        // Each round then has exactly one bad row, first the attachment without a file, then the
        // one with it.
        tv.exec("UPDATE attachments SET blob_ref = id || '.qfb' WHERE record_id = ?1", {id});
        // Seen from the blobs folder, this path leads to the vault's own database file, which is
        // why its existence is checked after the purge.
        tv.exec("UPDATE attachments SET blob_ref = '../vault.db' WHERE id = ?1", {attachment});
        const auto events_before = events(tv);
        auto r = purge_record(tv.v(), id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::VaultCorrupt);
        EXPECT_TRUE(std::filesystem::exists(tv.dir() / "vault.db"));
        EXPECT_TRUE(std::filesystem::exists(files[1]));
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE id = ?1", {id}), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM attachments WHERE record_id = ?1", {id}), 2);
        EXPECT_EQ(text_of(tv, "SELECT sync_status FROM sync_items WHERE object_id = ?1", id), "pending");
        EXPECT_EQ(events(tv), events_before);
        EXPECT_EQ(found(tv, "doomed-user"), std::vector<std::string>{id});
    }
}

TEST(RecordLifecycle, DuplicateCopiesTheContentAsANewRecordThatIsNoFavourite) {
    TestVault tv;
    const std::string folder = tv.add_folder("F");
    const std::string tag = tv.add_tag("T");
    const std::string source =
        create(tv, draft("Source", {field("username", "u", "ada"), field("password", "p", "pw", true, 1)}, folder, {tag}, true));
    tv.add_attachment_row(source, "scan.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    auto copy = duplicate_record(tv.v(), source);
    ASSERT_TRUE(copy) << copy.error().code_str();
    EXPECT_NE(copy->summary.id, source);
    EXPECT_EQ(copy->summary.title, "Source (copy)");
    EXPECT_FALSE(copy->summary.favourite);
    EXPECT_EQ(copy->summary.folderId, folder);
    EXPECT_EQ(copy->summary.tagIds, std::vector<std::string>{tag});
    // The copy begins its own history at revision 1 and takes over folder, tags and fields, but
    // neither the favourite flag nor the attachments.
    EXPECT_EQ(copy->revision, 1);
    EXPECT_TRUE(copy->attachments.empty());
    // Passing true loads sensitive values as well, which shows that the password was copied with
    // its content and not left blank.
    auto full = must(load_record_view(tv.v(), copy->summary.id, true));
    ASSERT_EQ(full.fields.size(), 2u);
    EXPECT_EQ(full.fields[1].value, "pw");
    EXPECT_EQ(events(tv).back(), "record_created");
    EXPECT_EQ(row_state(tv, source), "1 dirty 1");

    // " (copy)" has 7 characters, so 494 becomes 501. A title of 500 is accepted in the next test;
    // one more is refused as invalid input and not cut short.
    const std::string long_title = create(tv, draft(std::string(494, 'x')));
    EXPECT_EQ(duplicate_record(tv.v(), long_title).error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(duplicate_record(tv.v(), "no-such-record").error().code(), ErrorCode::RecordNotFound);
}

TEST(RecordLifecycle, TitleSuffixKeepsRevisionAndQueue) {
    TestVault tv;
    const std::string id = create(tv, draft(std::string(500, 't')));
    const std::string queued = queue_state(tv, id);
    // The suffix has 16 characters, so the stored title reaches 516, beyond what create and
    // duplicate accept. This path must not apply that limit, or a record with a full-length title
    // could not be marked.
    ASSERT_TRUE(update_record_title_suffix(tv.v(), id, " (conflict copy)"));
    const auto summary = must(load_summary(tv.db(), tv.v().keys, tv.id(), id));
    EXPECT_EQ(summary->title, std::string(500, 't') + " (conflict copy)");
    EXPECT_EQ(row_state(tv, id), "1 dirty 0");
    // The new title reaches the row and the index only: the revision stays 1 and the queue entry
    // is unchanged.
    EXPECT_EQ(queue_state(tv, id), queued);
    EXPECT_EQ(found(tv, "conflict copy"), std::vector<std::string>{id});
}

TEST(RecordLifecycle, RestoreBringsBackAnEarlierRevisionWithNewFieldIds) {
    TestVault tv;
    const std::string id =
        create(tv, draft("Original", {field("username", "u", "first-user"), field("text", "k", "hidden", true, 1)}));
    // Kept for comparison below: a restore writes the old fields as new rows with new ids, so an
    // id taken before it no longer names the field.
    const std::string original_field = must(load_record_view(tv.v(), id, false)).fields[0].id;
    must(update_record(tv.v(), id, draft("Edited", {field("url", "site", "https://edited.example")}), ChangeType::Update));
    must(update_record(tv.v(), id, draft("Edited again"), ChangeType::Update));
    must(set_timestamp_flag(tv.v(), id, TimestampFlag::Archived, true));  // revision 4

    auto restored = restore_revision(tv.v(), id, 1);
    ASSERT_TRUE(restored) << restored.error().code_str() << " " << restored.error().detail();
    EXPECT_EQ(restored->summary.title, "Original");
    EXPECT_EQ(restored->revision, 5);
    // The archiving came after revision 1 and still holds: a restore brings back content, not the
    // archive state of that time. It also counts forward, from 4 to 5, and does not reset the
    // number to 1.
    EXPECT_TRUE(restored->summary.archived);
    auto full = must(load_record_view(tv.v(), id, true));
    ASSERT_EQ(full.fields.size(), 2u);
    EXPECT_EQ(full.fields[0].value, "first-user");
    EXPECT_EQ(full.fields[1].value, "hidden");
    EXPECT_TRUE(full.fields[1].isSensitive);
    EXPECT_NE(full.fields[0].id, original_field);
    // The history row written by the restore is numbered 4, the revision the record had before it,
    // while the record itself is now at 5.
    EXPECT_EQ(text_of(tv, "SELECT change_type FROM record_revisions WHERE record_id = ?1 AND revision_number = 4", id),
              "revision_restore");
    EXPECT_EQ(found(tv, "first-user"), std::vector<std::string>{id});
    // The audit log has no event of its own for a restore; only the change type in the history
    // tells it from an ordinary edit.
    EXPECT_EQ(events(tv).back(), "record_updated");

    // The record did pass through revision 3, after the second edit, but the step that followed
    // was the archiving, so no row carries that number. 99 was never reached. Both give the same
    // error.
    for (std::int64_t missing : {3, 99}) {  // 3: trashed/archived changes write no row
        auto r = restore_revision(tv.v(), id, missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::RecordNotFound);
    }
}

TEST(RecordLifecycle, RestoreDropsAFolderAndTagsDeletedSince) {
    TestVault tv;
    auto folder = must(create_folder(tv.v(), "Gone", std::nullopt, std::nullopt));
    auto gone = must(create_tag(tv.v(), "gone"));
    auto kept = must(create_tag(tv.v(), "kept"));
    const std::string id = create(tv, draft("Tagged", {}, folder.id, {gone.id, kept.id}));
    // The edit takes the record out of the folder and off both tags, so only the stored revision
    // still names them when they are deleted.
    must(update_record(tv.v(), id, draft("Plain"), ChangeType::Update));
    must(delete_folder(tv.v(), folder.id));
    must(delete_tag(tv.v(), gone.id));

    auto restored = restore_revision(tv.v(), id, 1);
    ASSERT_TRUE(restored) << restored.error().code_str() << " " << restored.error().detail();
    EXPECT_EQ(restored->summary.title, "Tagged");
    // References that no longer resolve are dropped and the restore still succeeds. The surviving
    // tag comes back, although the edit had removed it from the record.
    EXPECT_EQ(restored->summary.folderId, std::nullopt);
    EXPECT_EQ(restored->summary.tagIds, std::vector<std::string>{kept.id});
}

}  // namespace
}  // namespace qf::records
