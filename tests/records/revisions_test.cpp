/*
 * Checks the history kept of a record's earlier contents: which changes leave a row, how the
 * sealed JSON snapshot looks, how the rows are chained by hash, and when old ones are pruned.
 * Changes go through create, update_record and set_timestamp_flag, while the helpers read the
 * table directly and open the snapshots themselves, so the stored form is checked apart from
 * list_revisions.
 */
#include <gtest/gtest.h>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/revisions.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

// One stored row as it lies in the table: sealed is still encrypted, and previous is empty where a
// chain starts.
struct Row {
    std::int64_t number;
    std::string change_type;
    std::optional<std::string> previous;
    std::string hash;
    Bytes sealed;
};

// Oldest first, so that each row follows the one its hash refers to. list_revisions returns the
// opposite order.
std::vector<Row> rows(TestVault& tv, const std::string& record_id) {
    auto stmt = database::Statement::prepare(
        tv.db(), "SELECT revision_number, change_type, previous_revision_hash, revision_hash, snapshot_enc "
                 "FROM record_revisions WHERE record_id = ?1 ORDER BY revision_number");
    stmt->bind_text(1, record_id);
    std::vector<Row> out;
    while (*stmt->step()) out.push_back({stmt->int64(0), stmt->text(1), stmt->opt_text(2), stmt->text(3), stmt->blob(4)});
    return out;
}

// The associated data must repeat the names, order and values used when sealing; a wrong vault,
// record or revision number keeps the snapshot shut. A failure is returned as marker text, so it
// shows up in the caller's string comparison.
std::string opened(TestVault& tv, const std::string& record_id, const Row& row) {
    auto aad = aad::context({{"vault", tv.id()}, {"record", record_id}, {"snapshot", std::to_string(row.number)}});
    auto text = aead::open_str(tv.key(vault::Domain::Revisions), aad, row.sealed);
    return text ? std::string(text->view()) : std::string("(does not open)");
}

void set_settings(TestVault& tv, std::uint32_t keep, std::uint32_t days) {
    VaultSettings s;
    s.revisionKeep = keep;
    s.revisionDays = days;
    must(vault::save_settings(tv.db(), tv.id(), s));
}

TEST(Revisions, RowsHoldTheReplacedContentInTheirJsonFormAndFormAHashChain) {
    TestVault tv;
    const std::string id = create(tv, draft("One", {field("username", "User", "ada")}));
    must(update_record(tv.v(), id, draft("Two", {field("text", "Note", "line \"2\"", false, 3)}), ChangeType::Update));
    must(set_timestamp_flag(tv.v(), id, TimestampFlag::Trashed, true));
    must(update_record(tv.v(), id, draft("Three"), ChangeType::Update));

    // Create, update, trash, update: row 1 from the creation, row 3 holding what the first update
    // wrote (the trash raised the revision without a row of its own).
    const std::vector<Row> r = rows(tv, id);
    // Three contents were written but only two rows exist, because the live text "Three" has not
    // been replaced yet.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].number, 1);
    EXPECT_EQ(r[0].change_type, "create");
    EXPECT_EQ(r[0].previous, std::nullopt);
    // The revisions run create 1, update 2, trash 3, update 4. A row carries the number that was
    // current when its content was replaced, so numbers may have gaps.
    EXPECT_EQ(r[1].number, 3);
    EXPECT_EQ(r[1].change_type, "update");
    EXPECT_EQ(r[1].previous, r[0].hash);
    // Compared as exact text, so key order and the explicit null folder are part of the stored
    // form. The second snapshot was taken from a trashed record and shows no trace of it.
    EXPECT_EQ(opened(tv, id, r[0]),
              R"({"title":"One","record_type":"login","folder_id":null,"favourite":false,"fields":[{"field_type":"username",)"
              R"("label":"User","value":"ada","is_sensitive":false,"sort_order":0}],"tag_ids":[]})");
    EXPECT_EQ(opened(tv, id, r[1]),
              R"({"title":"Two","record_type":"login","folder_id":null,"favourite":false,"fields":[{"field_type":"text",)"
              R"("label":"Note","value":"line \"2\"","is_sensitive":false,"sort_order":3}],"tag_ids":[]})");
    // Recomputes each hash from the record id, number, Base64 of the sealed bytes and previous
    // hash, with "genesis" for the first. Row 3 links to row 1, the nearest stored row, not to a
    // revision 2.
    for (std::size_t k = 0; k < r.size(); ++k) {
        const std::string number = std::to_string(r[k].number);
        const std::string body = b64::serialize(r[k].sealed);
        const std::string prev = k == 0 ? "genesis" : r[k - 1].hash;
        EXPECT_EQ(r[k].hash, hashes::blake3_hex(aad::context({{"record", id}, {"rev", number}, {"body", body}, {"prev", prev}})));
    }
    auto listed = must(list_revisions(tv.v(), id));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].revisionNumber, 3);
    EXPECT_EQ(listed[0].deviceId, tv.v().device_id);
    EXPECT_TRUE(must(list_revisions(tv.v(), "no-such-record")).empty());
}

TEST(Revisions, SnapshotReaderTakesAnyKeyOrderAndRefusesWhatIsNotOneSnapshot) {
    // The keys stand in the reverse of the order the writer uses.
    const std::string field = R"({"sort_order":2,"is_sensitive":true,"value":"v","label":"l","field_type":"password"})";
    struct Case {
        std::string text;
        bool ok;
    };
    // The first case is accepted although folder_id is absent and "extra" is unknown. The refused
    // ones have a repeated title, no title, text after the closing brace, and a field with nothing
    // but a label.
    const std::vector<Case> cases{
        {R"({"tag_ids":["t"],"fields":[)" + field + R"(],"favourite":true,"record_type":"login","title":"T","extra":1})", true},
        {R"({"title":"T","record_type":"login","favourite":false,"fields":[],"tag_ids":[]})", true},
        {R"({"title":"T","title":"U","record_type":"login","favourite":false,"fields":[],"tag_ids":[]})", false},
        {R"({"record_type":"login","favourite":false,"fields":[],"tag_ids":[]})", false},
        {R"({"title":"T","record_type":"login","favourite":false,"fields":[],"tag_ids":[]} x)", false},
        {R"({"title":"T","record_type":"login","favourite":false,"fields":[{"label":"l"}],"tag_ids":[]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = snapshot_from_json(c.text);
        EXPECT_EQ(bool(s), c.ok);
        if (s && !s->fields.empty()) {
            EXPECT_EQ(s->fields[0].value.view(), "v");
            EXPECT_TRUE(s->fields[0].is_sensitive);
            EXPECT_EQ(s->fields[0].sort_order, 2);
            EXPECT_EQ(s->tag_ids, std::vector<std::string>{"t"});
            // Writes the parsed snapshot out and reads it again, so reader and writer must agree.
            EXPECT_EQ(snapshot_from_json(snapshot_to_json(*s).view())->title, "T");
        }
    }
}

TEST(Revisions, PruningKeepsTheNewestRowsAndDropsOldOnes) {
    struct Case {
        std::uint32_t keep;
        int updates;
        std::vector<std::int64_t> left;  // newest first
    };
    // Six updates bring the record to revision 7 and replace revisions 1 to 6; keeping 3 leaves 6,
    // 5 and 4, and a limit of 20 is not reached. Keeping 0 leaves no history at all.
    const std::vector<Case> cases{{3, 6, {6, 5, 4}}, {20, 6, {6, 5, 4, 3, 2, 1}}, {0, 2, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        TestVault tv;
        set_settings(tv, c.keep, 90);
        const std::string id = create(tv, draft("R0"));
        for (int k = 1; k <= c.updates; ++k) must(update_record(tv.v(), id, draft("R" + std::to_string(k)), ChangeType::Update));
        std::vector<std::int64_t> left;
        for (const auto& v : must(list_revisions(tv.v(), id))) left.push_back(v.revisionNumber);
        EXPECT_EQ(left, c.left);
    }

    // A row older than revisionDays goes at the next update even when it is the only one; the
    // next row then starts the chain again.
    TestVault tv;
    set_settings(tv, 20, 90);
    const std::string id = create(tv, draft("Old"));
    // The creation has already left row 1, so backdating it puts it past the 90 days without
    // waiting.
    tv.exec("UPDATE record_revisions SET created_at = '2000-01-01T00:00:00Z' WHERE record_id = ?1", {id});
    must(update_record(tv.v(), id, draft("New"), ChangeType::Update));
    EXPECT_TRUE(rows(tv, id).empty());
    must(update_record(tv.v(), id, draft("Newer"), ChangeType::Update));
    const std::vector<Row> r = rows(tv, id);
    ASSERT_EQ(r.size(), 1u);
    // The row holds "New", which was revision 2. With row 1 pruned there is nothing to link to, so
    // previous is empty again although this is not the record's first revision.
    EXPECT_EQ(r[0].number, 2);
    EXPECT_EQ(r[0].previous, std::nullopt);
}

}  // namespace
}  // namespace qf::records
