#include <gtest/gtest.h>

#include "src/records/folders.hpp"
#include "src/records/index_build.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/record_views.hpp"
#include "src/records/tags.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

// Every entry of the open vault's index equals the entry a full build makes of the same record.
void expect_as_built(TestVault& tv) {
    auto built = records::build_index(tv.db(), tv.v().keys);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->size(), tv.v().index.size());
    for (const search::Doc& doc : built->docs()) {
        const search::Doc* held = tv.v().index.find(doc.summary.id);
        ASSERT_NE(held, nullptr) << doc.summary.title;
        EXPECT_EQ(held->summary, doc.summary) << doc.summary.title;
        EXPECT_EQ(held->text, doc.text) << doc.summary.title;
    }
}

TEST(IndexRefresh, EveryChangeLeavesTheEntryAFullBuildWouldMake) {
    TestVault tv;
    auto folder = must(create_folder(tv.v(), "Finance", std::nullopt, std::nullopt));
    auto tag = must(create_tag(tv.v(), "Quarterly"));
    const std::string id = create(tv, draft("Ledger",
                                            {field("url", "Site", "https://ledger.example"), field("username", "User", "cfo", false, 1),
                                             field("password", "Pass", "never-indexed", false, 2)},
                                            folder.id, {tag.id}));
    tv.add_attachment_row(id, "report.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    must(refresh_index_entry(tv.v(), id));
    expect_as_built(tv);
    EXPECT_EQ(found(tv, "quarterly"), std::vector<std::string>{id});
    EXPECT_EQ(found(tv, "report.pdf"), std::vector<std::string>{id});
    EXPECT_TRUE(found(tv, "never-indexed").empty());

    must(update_record(tv.v(), id, draft("Ledger 2", {field("username", "User", "cfo")}, folder.id, {tag.id}), ChangeType::Update));
    expect_as_built(tv);
    EXPECT_EQ(found(tv, "quarterly"), std::vector<std::string>{id});  // the tag name survives an edit
    must(set_favourite(tv.v(), id, true));
    expect_as_built(tv);
    must(set_timestamp_flag(tv.v(), id, TimestampFlag::Archived, true));
    expect_as_built(tv);
    must(duplicate_record(tv.v(), id));
    expect_as_built(tv);
    // A label that no longer opens is left out, as the build leaves it out.
    tv.exec("UPDATE record_fields SET label_enc = x'00' WHERE record_id = ?1", {id});
    must(refresh_index_entry(tv.v(), id));
    expect_as_built(tv);
}

// A create and an update compose their index entry and the view they return from what they wrote,
// without reading the record back: both must be what a read of the record gives.
TEST(IndexRefresh, WritesComposeTheEntryAndTheViewThatAReadGives) {
    TestVault tv;
    auto folder = must(create_folder(tv.v(), "Home", std::nullopt, std::nullopt));
    auto tag_a = must(create_tag(tv.v(), "Alpha"));
    auto tag_b = must(create_tag(tv.v(), "Beta"));
    // Sort orders out of draft order with ties, a sensitive and an empty user name, an empty label, a
    // second-factor secret, a tag named twice and out of order; a bare record; a password that is
    // sensitive by its type alone.
    const std::vector<RecordDraft> drafts = {
        draft("  Spaced title ",
              {field("url", "Site", "https://b.example", false, 2), field("username", "Secret", "hidden", true, 0),
               field("username", "Empty", "", false, 0), field("username", "", "acct", false, 1),
               field("totp_secret", "Code", "JBSWY3DPEHPK3PXP", false, 3), field("text", "First", "early", false, -1),
               field("url", "Tie", "https://a.example", false, 1)},
              folder.id, {tag_b.id, tag_a.id, tag_b.id}, true),
        draft("Bare"),
        draft("Link only", {field("url", "Where", "https://only.example"), field("password", "Pin", "1234")}),
    };
    const auto expect_read_back = [&](const RecordView& written) {
        auto read = must(load_record_view(tv.v(), written.summary.id, false));
        EXPECT_EQ(contracts::to_json(written), contracts::to_json(read));
        expect_as_built(tv);
    };
    std::vector<std::string> ids;
    for (const RecordDraft& d : drafts) {
        const RecordView view = must(create_record(tv.v(), d));
        expect_read_back(view);
        ids.push_back(view.summary.id);
    }
    // What an update keeps: attachments, archive state, the last access.
    tv.add_attachment_row(ids[1], "scan.pdf", "application/pdf", "2026-01-01T00:00:00Z");
    must(set_timestamp_flag(tv.v(), ids[1], TimestampFlag::Archived, true));
    must(get_record(tv.v(), ids[1]));
    // Each record takes the next one's content, so every shape is written over another.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        expect_read_back(must(update_record(tv.v(), ids[k], drafts[(k + 1) % drafts.size()], ChangeType::Update)));
    }
}

TEST(IndexRefresh, AGoneRecordLeavesTheIndexAndATitleThatDoesNotOpenKeepsTheOldEntry) {
    TestVault tv;
    const std::string id = create(tv, draft("Keeper", {field("text", "Label", "findable")}));
    const std::string other = create(tv, draft("Other"));
    tv.exec("UPDATE records SET title_enc = (SELECT title_enc FROM records WHERE id = ?2) WHERE id = ?1", {id, other});
    auto r = refresh_index_entry(tv.v(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RecordDecryptFailed);
    EXPECT_EQ(found(tv, "findable"), std::vector<std::string>{id});

    tv.exec("DELETE FROM records WHERE id = ?1", {id});
    must(refresh_index_entry(tv.v(), id));
    EXPECT_TRUE(found(tv, "keeper").empty());
    EXPECT_EQ(tv.v().index.size(), 1u);
}

}  // namespace
}  // namespace qf::records
