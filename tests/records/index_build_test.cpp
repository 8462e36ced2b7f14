/*
 * Checks the search index that build_index makes from a vault's database and keys: which words
 * each entry can be found by, which summary it carries, and what happens to records that open only
 * in part. Each test fills a TestVault through its helpers, damages rows with direct SQL where
 * needed, builds once and then queries the finished index. Changes to the vault therefore have to
 * come before the build. Some results are also compared with load_record_view, which reads one
 * record and is stricter about damage.
 */
#include <gtest/gtest.h>

#include "src/records/index_build.hpp"
#include "src/records/record_views.hpp"
#include "src/search/search.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::search {
namespace {

using testing::TestVault;
using Ids = std::vector<std::string>;

// Searches scope "all", so archived and trashed records count as hits too. The ids are sorted so
// that a comparison does not depend on the order in which the index returns its hits.
Ids found(const SearchIndex& index, const std::string& query) {
    Ids out;
    for (const RecordSummary& s : index.query(ListFilter{.query = query, .scope = "all"})) out.push_back(s.id);
    std::sort(out.begin(), out.end());
    return out;
}

// A failed build is reported but does not stop the test: the caller goes on with an empty index,
// so a test checks find() for null before it uses an entry.
SearchIndex built(TestVault& tv) {
    auto index = records::build_index(tv.db(), tv.v().keys);
    EXPECT_TRUE(index) << index.error().code_str() << " " << index.error().detail();
    return index ? std::move(*index) : SearchIndex{};
}

TEST(IndexBuild, TextHoldsNamesAndNonSensitiveValuesButNoSecret) {
    TestVault tv;
    const std::string folder = tv.add_folder("Taxes");
    const std::string tag = tv.add_tag("Quarterly");
    const std::string login = tv.add_record({.title = "Revenue Portal",
                                             .fields = {{.type = "url", .label = "Site", .value = "https://rev.example"},
                                                        {.type = "username", .label = "Login", .value = "ada.l"},
                                                        {.type = "password", .label = "Pin", .value = "zebra-horse", .sensitive = true},
                                                        {.type = "text", .label = "Memo", .value = "Zebra-Horse stable"}},
                                             .folder = folder,
                                             .archived_at = "2026-02-01T00:00:00Z"});
    tv.tag(login, tag);
    tv.add_attachment_row(login, "Receipt-2025.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    // The inner call adds a second attachment and yields its id for ?1. With deleted_at set, its
    // name must stay out of the text and out of attachmentCount, which is 1 further down.
    tv.exec("UPDATE attachments SET deleted_at = 'x' WHERE id = ?1",
            {tv.add_attachment_row(login, "Shredded.pdf", std::nullopt, "2026-01-01T00:00:00Z")});
    const std::string note = tv.add_record({.title = "Horse notes", .type = "secure_note", .trashed_at = "2026-02-01T00:00:00Z"});

    const SearchIndex index = built(tv);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.skipped(), 0u);
    // The words come from the title, field values, folder, tag, attachment name and labels. "pin"
    // is the label of the password field: a label is indexed even when its value is held back.
    for (const char* q : {"revenue", "ada.l", "rev.example", "taxes", "quarterly", "receipt-2025", "memo", "pin"})
        EXPECT_EQ(found(index, q), Ids{login}) << q;
    EXPECT_EQ(found(index, "shredded"), Ids{});
    // The password itself is not in the text; the same words in a plain note field are.
    const Doc* doc = index.find(login);
    ASSERT_NE(doc, nullptr);
    // The text is lower case and ordered: title, label and value of each field, folder, tag,
    // attachment. "pin" is followed directly by "memo", where the password would otherwise stand.
    EXPECT_EQ(doc->text, "revenue portal site https://rev.example login ada.l pin memo zebra-horse stable taxes "
                         "quarterly receipt-2025.pdf");
    // The login matches through its memo, the note through its title. Ids have no known order, so
    // min and max put the expected pair in the order found() returns.
    EXPECT_EQ(found(index, "horse"), (Ids{std::min(login, note), std::max(login, note)}));
    // The view's subtitle rule: a user name beats a URL that comes before it.
    EXPECT_EQ(doc->summary.subtitle, "ada.l");
    auto view = records::load_record_view(tv.v(), login, false);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->summary.subtitle, doc->summary.subtitle);
    EXPECT_TRUE(doc->summary.archived);
    EXPECT_EQ(doc->summary.attachmentCount, 1u);
    EXPECT_TRUE(index.find(note)->summary.trashed);
}

TEST(IndexBuild, RecordsWhoseFieldsOrTitleDoNotOpen) {
    TestVault tv;
    const std::string folder = tv.add_folder("Servers");
    const std::string lost_key = tv.add_record({.title = "Router",
                                                .fields = {{.type = "username", .label = "User", .value = "admin"}},
                                                .folder = folder});
    tv.add_attachment_row(lost_key, "config.bin", std::nullopt, "2026-01-01T00:00:00Z");
    const std::string donor = tv.add_record({.title = "Donor"});
    // The donor's wrapped key does not open for this record, so its fields become unreadable while
    // its title still opens. The statement has the blob as ?1 and the id as ?2, though the call
    // passes the id first.
    tv.exec_blob("UPDATE records SET wrapped_content_key = ?1 WHERE id = ?2", lost_key,
                 tv.blob("SELECT wrapped_content_key FROM records WHERE id = ?1", donor));
    // Here only the title is swapped; the field keeps its own key, which is why "findme" still
    // leads to the record.
    const std::string bad_title = tv.add_record({.title = "Vanished", .fields = {{.value = "findme"}}});
    tv.exec_blob("UPDATE records SET title_enc = ?1 WHERE id = ?2", bad_title,
                 tv.blob("SELECT title_enc FROM records WHERE id = ?1", donor));

    const SearchIndex index = built(tv);
    // The record with a lost key is listed by everything but its fields, without subtitle.
    EXPECT_EQ(found(index, "router"), Ids{lost_key});
    EXPECT_EQ(found(index, "servers"), Ids{lost_key});
    EXPECT_EQ(found(index, "config.bin"), Ids{lost_key});
    EXPECT_EQ(found(index, "admin"), Ids{});
    EXPECT_EQ(index.find(lost_key)->summary.subtitle, std::nullopt);
    // The record whose title does not open is listed as unreadable and counted; the vault still opens.
    ASSERT_NE(index.find(bad_title), nullptr);
    EXPECT_EQ(index.find(bad_title)->summary.title, records::unreadable_title);
    EXPECT_EQ(found(index, "findme"), Ids{bad_title});
    // Only the unreadable title counts as skipped, not the lost content key. A skipped record
    // still has an entry, so the size covers all three records.
    EXPECT_EQ(index.skipped(), 1u);
    EXPECT_EQ(index.size(), 3u);
    // Its own view still says why.
    auto view = records::load_record_view(tv.v(), bad_title, false);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code(), ErrorCode::RecordDecryptFailed);
}

TEST(IndexBuild, EmptyVaultAndDatabaseFailures) {
    TestVault tv;
    const SearchIndex empty = built(tv);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.skipped(), 0u);

    tv.add_record({.title = "A"});
    // A database error fails the whole build, unlike a value that does not decrypt, so no index
    // lacking its tags is handed out.
    tv.exec("DROP TABLE record_tags");
    auto broken = records::build_index(tv.db(), tv.v().keys);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), ErrorCode::Internal);
    EXPECT_TRUE(broken.error().detail().starts_with("database: ")) << broken.error().detail();
}

}  // namespace
}  // namespace qf::search
