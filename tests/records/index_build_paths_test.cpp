// The full build reads whole tables at once; the refresh of one entry reads that record's rows.
// Both must make the same entry for every record, over rows that exercise each rule: field and
// attachment order, labels and values that do not open, a key that does not unwrap, sensitive
// values, titles that do not open, the general stored form next to the compact one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/b64.hpp"
#include "crypto/aead.hpp"
#include "src/records/index_build.hpp"
#include "src/records/record_views.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::records {
namespace {

using testing::TestVault;
using Entry = std::pair<search::RecordSummary, std::string>;

// The same sealed value in the general form, with spaces and another key order.
Bytes spaced(ByteView stored) {
    const SealedBlob blob = *aead::sealed_from_bytes(stored);
    return to_bytes("{ \"ct\": \"" + b64::serialize(blob.ct) + "\", \"n\": \"" + b64::serialize(blob.n) +
                    "\", \"v\": 1 }");
}

TEST(IndexBuildPaths, WholeTableReadsMakeTheEntriesOfThePerRecordPath) {
    TestVault tv;
    const std::string folder = tv.add_folder("Household");
    const std::string tag_a = tv.add_tag("Bills"), tag_b = tv.add_tag("Shared"), tag_bad = tv.add_tag("Lost");
    tv.exec_blob("UPDATE tags SET name_enc = ?1 WHERE id = ?2", tag_bad, to_bytes("not sealed"));

    // Fields out of insertion order by sort, ties in insertion order; a sensitive user name and an
    // empty one do not give the subtitle; a null label; a second-factor secret.
    const std::string full = tv.add_record(
        {.title = "Water utility",
         .fields = {{.type = "url", .label = "Portal", .value = "https://water.example", .sort = 2},
                    {.type = "username", .label = "Secret login", .value = "hidden", .sensitive = true, .sort = 0},
                    {.type = "username", .label = "Empty", .value = "", .sort = 0},
                    {.type = "username", .label = "Login", .value = "acct-77", .sort = 1},
                    {.type = "text", .value = "no label here", .sort = 1, .null_label = true},
                    {.type = "totp_secret", .label = "Code", .value = "JBSWY3DPEHPK3PXP", .sensitive = true, .sort = 3},
                    {.type = "text", .label = "First", .value = "sorted first", .sort = -1}},
         .folder = folder});
    tv.tag(full, tag_b);
    tv.tag(full, tag_a);
    tv.tag(full, tag_bad);
    tv.exec("UPDATE records SET favourite = 1 WHERE id = ?1", {full});
    tv.add_attachment_row(full, "scan-b.pdf", std::nullopt, "2026-01-01T00:00:00Z", to_bytes("{}"),
                          "ffffffff-0000-4000-8000-000000000000");
    tv.add_attachment_row(full, "scan-a.pdf", std::nullopt, "2026-01-01T00:00:00Z", to_bytes("{}"),
                          "00000000-0000-4000-8000-000000000000");
    tv.exec("UPDATE attachments SET deleted_at = 'x' WHERE id = ?1",
            {tv.add_attachment_row(full, "gone.pdf", std::nullopt, "2026-01-01T00:00:00Z")});
    const std::string broken_attachment = tv.add_attachment_row(full, "broken.pdf", std::nullopt, "2026-01-01T00:00:00Z");
    tv.exec_blob("UPDATE attachments SET display_name_enc = ?1 WHERE id = ?2", broken_attachment, to_bytes("{}"));

    // A label and a value that do not open; the general stored form for the title and a value.
    const std::string partial = tv.add_record(
        {.title = "Partly readable",
         .fields = {{.type = "username", .label = "Who", .value = "first-user"},
                    {.type = "url", .label = "Where", .value = "https://partly.example", .sort = 1},
                    {.type = "text", .label = "Spaced", .value = "general form", .sort = 2}},
         .archived_at = "2026-03-01T00:00:00Z"});
    {
        auto ids = database::Statement::prepare(tv.db(), "SELECT id, sort_order FROM record_fields WHERE record_id = ?1");
        ids->bind_text(1, partial);
        std::map<std::int64_t, std::string> by_sort;
        while (*ids->step()) by_sort[ids->int64(1)] = ids->text(0);
        tv.exec_blob("UPDATE record_fields SET value_enc = ?1 WHERE id = ?2", by_sort[0], to_bytes("[]"));
        tv.exec_blob("UPDATE record_fields SET label_enc = ?1 WHERE id = ?2", by_sort[1], to_bytes("{\"v\":1}"));
        tv.exec_blob("UPDATE record_fields SET value_enc = ?1 WHERE id = ?2", by_sort[2],
                     spaced(tv.blob("SELECT value_enc FROM record_fields WHERE id = ?1", by_sort[2])));
        tv.exec_blob("UPDATE records SET title_enc = ?1 WHERE id = ?2", partial,
                     spaced(tv.blob("SELECT title_enc FROM records WHERE id = ?1", partial)));
    }

    // A content key that does not unwrap: no field text, but the attachment names still count.
    const std::string no_key = tv.add_record(
        {.title = "Keyless", .fields = {{.type = "username", .label = "User", .value = "unseen"}},
         .trashed_at = "2026-03-02T00:00:00Z"});
    tv.exec_blob("UPDATE records SET wrapped_content_key = ?1 WHERE id = ?2", no_key, to_bytes("{}"));
    tv.add_attachment_row(no_key, "kept.txt", std::nullopt, "2026-01-01T00:00:00Z");

    // A title that does not open: listed as unreadable by the whole-table path, and counted.
    const std::string unreadable = tv.add_record({.title = "Unreadable"});
    tv.exec_blob("UPDATE records SET title_enc = ?1 WHERE id = ?2", unreadable,
                 tv.blob("SELECT title_enc FROM records WHERE id = ?1", full));
    for (int i = 0; i < 5; ++i)
        tv.add_record({.title = "Plain " + std::to_string(i),
                       .fields = {{.type = "url", .label = "Link", .value = "https://plain" + std::to_string(i) + ".example"}},
                       .type = "secure_note"});

    auto docs = index_docs(tv.db(), tv.v().keys);
    ASSERT_TRUE(docs) << docs.error().code_str();
    EXPECT_EQ(docs->skipped, 1u);
    ASSERT_EQ(docs->docs.size(), 9u);

    // The per-record path over the same ids in the same order.
    const std::map<std::string, std::string, std::less<>> names = {
        {folder, "Household"}, {tag_a, "Bills"}, {tag_b, "Shared"}};
    const NameLookup lookup = [&names](std::string_view id) -> std::optional<std::string> {
        auto it = names.find(id);
        if (it == names.end()) return std::nullopt;
        return it->second;
    };
    auto composer = EntryComposer::prepare(tv.db(), tv.v().keys, tv.id());
    ASSERT_TRUE(composer);
    auto ids = database::Statement::prepare(tv.db(), "SELECT id FROM records WHERE vault_id = ?1");
    ids->bind_text(1, tv.id());
    std::vector<Entry> one_by_one;
    std::size_t skipped = 0;
    while (*ids->step()) {
        auto entry = composer->compose(ids->text(0), lookup, lookup);
        if (!entry) {
            EXPECT_EQ(entry.error().code(), ErrorCode::RecordDecryptFailed);
            ++skipped;
            continue;
        }
        ASSERT_TRUE(*entry);
        one_by_one.push_back(std::move(**entry));
    }
    EXPECT_EQ(skipped, 1u);
    // The order of entries carries no meaning; each record's entry must be the same. The
    // per-record path reports the unreadable record as an error instead.
    std::vector<Entry> built;
    for (const Entry& e : docs->docs) {
        if (e.first.id == unreadable) {
            EXPECT_EQ(e.first.title, records::unreadable_title);
            continue;
        }
        built.push_back(e);
    }
    ASSERT_EQ(built.size(), one_by_one.size());
    const auto by_id = [](const Entry& a, const Entry& b) { return a.first.id < b.first.id; };
    std::sort(built.begin(), built.end(), by_id);
    std::sort(one_by_one.begin(), one_by_one.end(), by_id);
    for (std::size_t k = 0; k < one_by_one.size(); ++k) {
        EXPECT_EQ(built[k].first, one_by_one[k].first) << one_by_one[k].first.title;
        EXPECT_EQ(built[k].second, one_by_one[k].second);
    }

    // What the rules give, so that a fault shared by both paths shows too.
    const auto of = [&](const std::string& id) -> const Entry& {
        for (const Entry& e : one_by_one)
            if (e.first.id == id) return e;
        return one_by_one.front();
    };
    const std::string tag_text = tag_a < tag_b ? "Bills Shared" : "Shared Bills";
    EXPECT_EQ(of(full).second, "Water utility First sorted first Secret login Empty  Login acct-77 no label here "
                               "Portal https://water.example Code Household " + tag_text + " scan-b.pdf scan-a.pdf");
    EXPECT_EQ(of(full).first.subtitle, "acct-77");
    std::vector<std::string> tag_ids = {tag_a, tag_b, tag_bad};
    std::sort(tag_ids.begin(), tag_ids.end());
    EXPECT_EQ(of(full).first.tagIds, tag_ids);
    EXPECT_EQ(of(full).first.attachmentCount, 3u);
    EXPECT_TRUE(of(full).first.hasTotp);
    EXPECT_TRUE(of(full).first.favourite);
    EXPECT_EQ(of(partial).second, "Partly readable Who https://partly.example Spaced general form");
    EXPECT_EQ(of(partial).first.subtitle, "https://partly.example");
    EXPECT_TRUE(of(partial).first.archived);
    EXPECT_EQ(of(no_key).second, "Keyless kept.txt");
    EXPECT_EQ(of(no_key).first.subtitle, std::nullopt);
    EXPECT_TRUE(of(no_key).first.trashed);

    // A vault large enough to be read in parts on several connections, each opening values from
    // the rows as they stream by, makes the same entries as the one-connection read of the whole
    // tables (which a build inside an open transaction still uses).
    {
        auto tx = database::Transaction::begin(tv.db());
        ASSERT_TRUE(tx);
        for (int i = 0; i < 1200; ++i) {
            const std::string n = std::to_string(i);
            const std::string id = tv.add_record(
                {.title = "Filler " + n,
                 .fields = {{.type = "url", .label = "Site", .value = "https://f" + n + ".example", .sort = 1},
                            {.type = "username", .label = "User", .value = "u" + n},
                            {.type = "password", .label = "Password", .value = "pw" + n, .sensitive = true}},
                 .folder = i % 2 == 0 ? std::optional<std::string>(folder) : std::nullopt});
            if (i % 3 == 0) tv.tag(id, tag_a);
            if (i % 100 == 0) tv.add_attachment_row(id, "file" + n + ".txt", std::nullopt, "2026-01-01T00:00:00Z");
        }
        ASSERT_TRUE(tx->commit());
    }
    auto streamed = index_docs(tv.db(), tv.v().keys);
    ASSERT_TRUE(streamed) << streamed.error().code_str();
    std::optional<IndexDocs> whole;
    {
        auto tx = database::Transaction::begin(tv.db());
        ASSERT_TRUE(tx);
        auto read = index_docs(tv.db(), tv.v().keys);
        ASSERT_TRUE(read);
        whole = std::move(*read);
    }
    EXPECT_EQ(streamed->skipped, 1u);
    EXPECT_EQ(whole->skipped, 1u);
    ASSERT_EQ(streamed->docs.size(), 1209u);
    ASSERT_EQ(whole->docs.size(), 1209u);
    std::sort(streamed->docs.begin(), streamed->docs.end(), by_id);
    std::sort(whole->docs.begin(), whole->docs.end(), by_id);
    for (std::size_t k = 0; k < whole->docs.size(); ++k) {
        EXPECT_EQ(streamed->docs[k].first, whole->docs[k].first) << whole->docs[k].first.title;
        EXPECT_EQ(streamed->docs[k].second, whole->docs[k].second);
    }
    for (const Entry& e : docs->docs) {
        auto it = std::lower_bound(streamed->docs.begin(), streamed->docs.end(), e, by_id);
        ASSERT_NE(it, streamed->docs.end());
        EXPECT_EQ(it->first, e.first);
        EXPECT_EQ(it->second, e.second);
    }
}

// Rows read ahead of the key, as an unlock reads them while the key is derived, that another
// connection changed before the build are not used as they were read: the index shows the records
// as the database holds them.
TEST(IndexBuildPaths, RowsReadAheadThatAnotherConnectionChangedShowTheRecordsAsTheyAre) {
    TestVault tv;
    const std::string kept =
        tv.add_record({.title = "Kept", .fields = {{.type = "username", .label = "User", .value = "kept-user"}}});
    const std::string renamed = tv.add_record({.title = "Old title"});
    for (const std::int64_t scan_up_to : {std::int64_t{30'000}, std::int64_t{0}}) {
        const std::string removed = tv.add_record({.title = "Removed"});
        auto rows = read_index_rows(tv.db(), tv.id(), {.scan_records_up_to = scan_up_to, .budget = 1 << 20});
        ASSERT_TRUE(rows);
        {
            auto other = database::open(tv.dir() / "vault.db");
            ASSERT_TRUE(other);
            auto title = seal_title(tv.v().keys, tv.id(), renamed, "New title " + std::to_string(scan_up_to));
            ASSERT_TRUE(title);
            ASSERT_TRUE(write_title(*other, tv.id(), renamed, *title, "2026-02-01T00:00:00Z"));
            ASSERT_TRUE(delete_record_by_id(*other, removed));
        }
        auto index = build_index(tv.db(), tv.v().keys, std::move(*rows));
        ASSERT_TRUE(index) << index.error().code_str();
        EXPECT_EQ(index->size(), 2u);
        EXPECT_EQ(index->find(removed), nullptr);
        ASSERT_NE(index->find(renamed), nullptr);
        EXPECT_EQ(index->find(renamed)->summary.title, "New title " + std::to_string(scan_up_to));
        ASSERT_NE(index->find(kept), nullptr);
        EXPECT_EQ(index->find(kept)->text, "kept user kept-user");
    }
}

// Rows read ahead, whole tables on one connection or in parts on several, whether all of them are
// kept or only a few before the build streams the rest, make the entries a build from the database
// makes.
TEST(IndexBuildPaths, RowsReadAheadMakeTheEntriesOfABuildFromTheDatabase) {
    TestVault tv;
    const std::string folder = tv.add_folder("Work"), tag = tv.add_tag("Shared");
    {
        auto tx = database::Transaction::begin(tv.db());
        ASSERT_TRUE(tx);
        for (int i = 0; i < 1100; ++i) {
            const std::string n = std::to_string(i);
            std::vector<testing::TestField> fields = {
                {.type = "url", .label = "Site", .value = "https://r" + n + ".example", .sort = 1},
                {.type = "username", .label = "User", .value = "u" + n},
                {.type = "password", .label = "Password", .value = "pw" + n, .sensitive = true}};
            if (i % 7 == 0) fields.push_back({.type = "totp_secret", .label = "Code", .value = "JBSWY3DP", .sensitive = true});
            const std::string id = tv.add_record(
                {.title = "Record " + n, .fields = fields,
                 .folder = i % 2 == 0 ? std::optional<std::string>(folder) : std::nullopt});
            if (i % 3 == 0) tv.tag(id, tag);
            if (i % 50 == 0) tv.add_attachment_row(id, "file" + n + ".txt", std::nullopt, "2026-01-01T00:00:00Z");
        }
        ASSERT_TRUE(tx->commit());
    }
    auto fresh = build_index(tv.db(), tv.v().keys);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 1100u);
    // The whole tables on one connection; parts on several, all kept, the first record of each
    // kept, some kept.
    const ReadAheadLimits whole_tables{}, all_kept{.scan_records_up_to = 0, .budget = std::size_t{128} << 20};
    for (const ReadAheadLimits& limits : {whole_tables, all_kept, ReadAheadLimits{.scan_records_up_to = 0, .budget = 1},
                                          ReadAheadLimits{.scan_records_up_to = 0, .budget = 64 << 10}}) {
        const std::size_t budget = limits.scan_records_up_to == 0 ? limits.budget : 0;
        auto rows = read_index_rows(tv.db(), tv.id(), limits);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(*rows);
        auto built = build_index(tv.db(), tv.v().keys, std::move(*rows));
        ASSERT_TRUE(built) << built.error().code_str();
        ASSERT_EQ(built->size(), fresh->size()) << budget;
        EXPECT_EQ(built->skipped(), 0u);
        for (const search::Doc& doc : fresh->docs()) {
            const search::Doc* same = built->find(doc.summary.id);
            ASSERT_NE(same, nullptr) << budget;
            EXPECT_EQ(same->summary, doc.summary) << budget;
            EXPECT_EQ(same->text, doc.text) << budget;
        }
    }
}

}  // namespace
}  // namespace qf::records
