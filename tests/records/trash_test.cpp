/*
 * Checks that purging expired trash deletes records of one vault that were trashed before a
 * cut-off, and what it leaves behind. The tests set a manual clock, so the cut-off is a known
 * time. They add records with chosen trash times, run the purge and then count rows by SQL. A
 * purge that deletes something writes one audit event and leaves tombstones in the sync queue; one
 * that finds nothing writes no event.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.hpp"
#include "src/records/trash.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::records {
namespace {

using testing::TestVault;

// 2026-03-01T12:00:00Z; with 30 days' retention the cut-off is 2026-01-30T12:00:00Z.
constexpr clock::Reading kNow{1'772'366'400, 0};

// A failed purge marks the test as failed and gives 0, so the test goes on without reading a
// missing value.
std::uint32_t purge(TestVault& tv, std::uint32_t days = 30) {
    auto n = purge_expired_trash(tv.db(), tv.id(), days, tv.key(vault::Domain::Audit));
    EXPECT_TRUE(n) << n.error().detail();
    return n ? *n : 0;
}

// Counts only events with exactly this shape. The record and device columns must be NULL, as the
// event stands for a whole purge and not for one record.
std::int64_t expiry_events(TestVault& tv) {
    return tv.count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'trash_expired' AND severity = 'info' "
                    "AND summary = 'Expired trash purged' AND record_id IS NULL AND device_id IS NULL");
}

TEST(TrashExpiry, DeletesOnlyWhatWasTrashedBeforeTheCutOff) {
    clock::ManualClock fake(kNow);
    // Puts the manual clock in place for this scope. The clock is declared first, so it is still
    // alive when the scoped one is destroyed.
    clock::ScopedClock use(fake);
    EXPECT_EQ(trash_cutoff(30), "2026-01-30T12:00:00Z");
    struct Case {
        const char* trashed_at;
        bool expires;
    };
    const std::vector<Case> cases{
        {"2026-01-29T12:00:00Z", true},       // 31 days
        {"2026-01-30T11:59:59.999Z", true},   // just before the cut-off
        {"2026-01-30T12:00:00Z", false},      // exactly 30 days: kept
        {"2026-01-30T12:00:01Z", false},
        {"2026-01-31T12:00:00Z", false},      // 29 days
    };
    TestVault tv;
    std::vector<std::string> ids;
    for (const Case& c : cases) ids.push_back(tv.add_record({.title = c.trashed_at, .trashed_at = std::string(c.trashed_at)}));
    const std::string active = tv.add_record({.title = "active"});
    EXPECT_EQ(purge(tv), 2u);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE id = ?1", {ids[i]}), cases[i].expires ? 0 : 1)
            << cases[i].trashed_at;
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE id = ?1", {active}), 1);
    // Two records went in one purge, yet there is one event.
    EXPECT_EQ(expiry_events(tv), 1);

    // A day later the 30-day-old record has passed the cut-off too.
    fake.advance(86'400);
    // The cut-off is now 2026-01-31T12:00:00Z. The records trashed at 12:00:00 and 12:00:01 on the
    // 30th go, while the one trashed exactly at the new cut-off stays.
    EXPECT_EQ(purge(tv), 2u);
    EXPECT_EQ(expiry_events(tv), 2);
}

TEST(TrashExpiry, LeavesTombstonesCascadesRowsAndKeepsBlobFiles) {
    clock::ManualClock fake(kNow);
    clock::ScopedClock use(fake);
    TestVault tv;
    std::vector<std::string> ids;
    // Different revisions show that a tombstone's number follows from its own record and is not a
    // constant.
    for (std::int64_t revision : {1, 5, 9})
        ids.push_back(tv.add_record({.title = "old",
                                     .fields = {{.value = "v"}},
                                     .trashed_at = "2025-01-01T00:00:00Z",
                                     .revision = revision}));
    // Already queued for synchronisation: the row keeps its id.
    tv.exec("INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, remote_revision, sync_status) "
            "VALUES ('queued', ?1, 'record', ?2, 5, 3, 'pending')",
            {tv.id(), ids[1]});
    const std::string attachment = tv.add_attachment_row(ids[0], "a", std::nullopt, "2025-01-01T00:00:00Z");
    // The attachment helper writes a row but no file, so the file is made here, at the path the
    // vault derives from the attachment's id.
    const auto blob = vault::blob_path(tv.dir(), vault::blob_ref_for(attachment));
    std::filesystem::create_directories(blob.parent_path());
    std::ofstream(blob) << "x";
    // Another vault's record in the same file is not this vault's trash.
    tv.exec("INSERT INTO records (id, vault_id, record_type, title_enc, created_at, updated_at, trashed_at, "
            "wrapped_content_key) VALUES ('foreign', 'other', 'login', x'00', 'x', 'x', '2000-01-01T00:00:00Z', x'00')");

    EXPECT_EQ(purge(tv), 3u);
    EXPECT_EQ(expiry_events(tv), 1);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE id = 'foreign'"), 1);
    // The field and attachment rows go with their records, while the blob file stays on disk.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields"), 0);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_TRUE(std::filesystem::exists(blob));
    // Each tombstone carries the revision after the record's last one: 1 gives 2, 5 gives 6 and 9
    // gives 10.
    const std::vector<std::int64_t> next{2, 6, 10};
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items WHERE vault_id = ?1 AND object_type = 'record' AND "
                           "object_id = ?2 AND sync_status = 'tombstone_pending' AND local_revision = ?3",
                           {tv.id(), ids[i], std::to_string(next[i])}),
                  1);
    // The row already queued was turned into the tombstone in place, keeping its id and its remote
    // revision.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items WHERE id = 'queued' AND remote_revision = 3"), 1);
    // One row for each deleted record: the queued one did not get a second.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 3);

    // Nothing left to expire: no event.
    EXPECT_EQ(purge(tv), 0u);
    EXPECT_EQ(expiry_events(tv), 1);
}

TEST(TrashExpiry, ARetentionReachingPastTheYearZeroExpiresNothing) {
    clock::ManualClock fake(kNow);
    clock::ScopedClock use(fake);
    // The largest 32-bit number of days reaches back before the year 0, where no four-digit year
    // can be written, so there is no cut-off time.
    EXPECT_EQ(trash_cutoff(4'294'967'295u), "");
    // A retention that still ends in year 2 gives a normal cut-off, with the year padded to four
    // digits so that times compared as text keep their order.
    EXPECT_EQ(trash_cutoff(739'000), "0002-11-07T12:00:00Z");
    TestVault tv;
    // Even a record trashed in year 1 is kept under the longest retention.
    tv.add_record({.title = "ancient", .trashed_at = "0001-01-01T00:00:00Z"});
    EXPECT_EQ(purge(tv, 4'294'967'295u), 0u);
    EXPECT_EQ(expiry_events(tv), 0);
}

}  // namespace
}  // namespace qf::records
