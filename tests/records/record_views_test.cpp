/*
 * Reads records back out of an encrypted test vault and checks what the caller gets: field order,
 * subtitle, access time, withheld sensitive values and the error when stored data does not fit.
 * Tests start from a fresh TestVault, fill it through add_record and its relatives, sometimes
 * alter rows with plain SQL, and then go through load_record_view, load_summary, get_record or
 * unwrap_record_key. The SQL edits bypass the record code, so the sealed columns stay exactly as
 * they were put there. Results are asserted before they are dereferenced, since a failed one holds
 * an error and no value.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/clock.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/record_views.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::records {
namespace {

using testing::TestField;
using testing::TestRecord;
using testing::TestVault;

// Finds a field's id by type, because add_record hands back only the record's id. nth counts from
// zero in display order, and the record must have at least nth + 1 fields of that type, as the
// text is read from the row the last step reached.
std::string field_id(TestVault& tv, const std::string& record, const std::string& type, int nth = 0) {
    auto stmt = database::Statement::prepare(
        tv.db(), "SELECT id FROM record_fields WHERE record_id = ?1 AND field_type = ?2 ORDER BY sort_order, created_at");
    stmt->bind_text(1, record).bind_text(2, type);
    for (int i = 0; i <= nth; ++i) EXPECT_TRUE(*stmt->step());
    return stmt->text(0);
}

// A user name beats a URL whatever their order, but an empty or sensitive one is passed over. In
// the second case "secret-ada" is skipped and the URL takes its place; in the fourth neither an
// email nor a password qualifies, so there is no subtitle.
TEST(RecordView, SubtitleTakesAUserNameOverAnEarlierUrlAndNeverASensitiveValue) {
    struct Case {
        const char* name;
        std::vector<TestField> fields;
        std::optional<std::string> subtitle;
    };
    const std::vector<Case> cases{
        {"url first, then user name",
         {{.type = "url", .value = "https://bank.example", .sort = 0}, {.type = "username", .value = "ada", .sort = 1}},
         "ada"},
        {"only user name sensitive",
         {{.type = "username", .value = "secret-ada", .sensitive = true}, {.type = "url", .value = "https://x.example", .sort = 1}},
         "https://x.example"},
        {"first user name empty",
         {{.type = "username", .value = "", .sort = 0}, {.type = "username", .value = "grace", .sort = 1}}, "grace"},
        {"neither", {{.type = "email", .value = "a@b.example"}, {.type = "password", .value = "pw", .sensitive = true}},
         std::nullopt},
    };
    TestVault tv;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = tv.add_record({.title = "Bank", .fields = c.fields});
        // The subtitle must not depend on the flag: with true, the sensitive user name is loaded
        // into the view and still may not show up in the summary.
        for (bool sensitive : {false, true}) {
            auto view = load_record_view(tv.v(), id, sensitive);
            ASSERT_TRUE(view) << view.error().code_str();
            EXPECT_EQ(view->summary.subtitle, c.subtitle);
        }
        // A bare summary never carries one.
        auto summary = load_summary(tv.db(), tv.v().keys, tv.id(), id);
        // Two layers are checked: the call can fail, and a successful call can still hold no
        // summary. Both must be present before the subtitle is read.
        ASSERT_TRUE(summary && *summary);
        EXPECT_EQ((*summary)->subtitle, std::nullopt);
    }
}

// The fields are added out of order on purpose. Sort values 0, 1, 1, 2, 3 set the sequence, and
// the tie at 1 is settled by created_at, so "early" comes before "late" although it was added
// after it.
TEST(RecordView, FieldsInSortThenCreationOrderWithSensitiveValuesOnlyWhenAsked) {
    TestVault tv;
    const std::string folder = tv.add_folder("Work");
    const std::string tag = tv.add_tag("finance");
    const std::string id = tv.add_record({
        .title = "Mail",
        .fields = {{.type = "password", .label = "Password", .value = "hunter2", .sensitive = true, .sort = 2},
                   {.type = "text", .label = "late", .value = "b", .sort = 1, .created_at = "2026-01-02T00:00:00Z"},
                   {.type = "text", .label = "early", .value = "a", .sort = 1, .created_at = "2026-01-01T00:00:00Z"},
                   {.type = "totp_secret", .label = "", .value = "JBSWY3DP", .sensitive = true, .sort = 3},
                   {.type = "text", .value = "no label", .sort = 0, .null_label = true}},
        .folder = folder,
        .archived_at = "2026-01-05T00:00:00Z",
        .updated_at = "2026-01-03T00:00:00Z",
        .revision = 4,
    });
    tv.tag(id, tag);
    tv.add_attachment_row(id, "a.txt", std::nullopt, "2026-01-01T00:00:00Z");
    // Adds a second attachment and marks it deleted at once. The value is not a timestamp, so the
    // row has to drop out of both the count and the list merely because the column is set.
    tv.exec("UPDATE attachments SET deleted_at = 'x' WHERE id = ?1",
            {tv.add_attachment_row(id, "gone.txt", std::nullopt, "2026-01-02T00:00:00Z")});

    auto hidden = load_record_view(tv.v(), id, false);
    ASSERT_TRUE(hidden) << hidden.error().code_str();
    std::vector<std::string> labels;
    for (const FieldView& f : hidden->fields) labels.push_back(f.label);
    // The first label is stored as NULL and the last as an empty string; both come back as an
    // empty string, so a reader of the view cannot tell them apart.
    EXPECT_EQ(labels, (std::vector<std::string>{"", "early", "late", "Password", ""}));
    EXPECT_EQ(hidden->fields[0].value, "no label");
    EXPECT_EQ(hidden->fields[3].fieldType, "password");
    EXPECT_TRUE(hidden->fields[3].isSensitive);
    // A withheld value is nullopt, not an empty string, while the field itself stays listed with
    // its type and flag.
    EXPECT_EQ(hidden->fields[3].value, std::nullopt);
    EXPECT_EQ(hidden->fields[4].value, std::nullopt);
    // Index 2 is "late", whose stored sort value is 1: sortOrder repeats the column and is not the
    // position in the list.
    EXPECT_EQ(hidden->fields[2].sortOrder, 1);

    const search::RecordSummary& s = hidden->summary;
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(s.title, "Mail");
    EXPECT_EQ(s.recordType, "login");
    EXPECT_EQ(s.folderId, folder);
    EXPECT_EQ(s.tagIds, std::vector<std::string>{tag});
    EXPECT_TRUE(s.archived);
    EXPECT_FALSE(s.trashed);
    EXPECT_TRUE(s.hasTotp);  // although its value was not loaded
    EXPECT_EQ(s.attachmentCount, 1u);
    EXPECT_EQ(s.updatedAt, "2026-01-03T00:00:00Z");
    EXPECT_EQ(hidden->revision, 4);
    ASSERT_EQ(hidden->attachments.size(), 1u);
    EXPECT_EQ(hidden->attachments[0].displayName, "a.txt");

    auto shown = load_record_view(tv.v(), id, true);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->fields[3].value, "hunter2");
    EXPECT_EQ(shown->fields[4].value, "JBSWY3DP");
}

// get_record hands out the access time as it stood before the call and then stores the current
// one. The first read returns nothing and stores 00:00:00; after 90 seconds the second returns
// 00:00:00 and stores 00:01:30.
TEST(RecordView, GetRecordReturnsThePreviousAccessTime) {
    clock::ManualClock fake({1'767'225'600, 0});  // 2026-01-01T00:00:00Z
    // Declared after the clock it installs, so it is destroyed first and never outlives it.
    clock::ScopedClock use(fake);
    TestVault tv;
    const std::string id = tv.add_record({.title = "Note", .type = "secure_note"});
    auto first = get_record(tv.v(), id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->accessedAt, std::nullopt);
    fake.advance(90);
    auto second = get_record(tv.v(), id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->accessedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE accessed_at = '2026-01-01T00:01:30Z'"), 1);
    // Reading is not a change: updated_at and the revision must stay as they were at creation.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records WHERE updated_at = '2026-01-01T00:00:00Z' AND revision = 1"), 1);

    auto missing = get_record(tv.v(), "no-such-record");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::RecordNotFound);
}

// Sealed values moved to another place, or keys that do not open.
TEST(RecordView, TamperedColumnsFailTheWholeView) {
    // tamper receives the ids of two records with equal content; afterwards only the first is
    // read, with the given sensitive flag. Both the error code and its detail are compared
    // exactly.
    struct Case {
        const char* name;
        std::function<void(TestVault&, const std::string& a, const std::string& b)> tamper;
        bool sensitive;
        ErrorCode code;
        std::string detail;
    };
    // Both blobs are read before either is written, since otherwise the second update would copy
    // back a value that was already replaced. The column name is joined into the SQL because
    // SQLite cannot bind an identifier as a parameter.
    const auto swap_field_column = [](TestVault& t, const std::string& column, const std::string& x, const std::string& y) {
        const Bytes bx = t.blob("SELECT " + column + " FROM record_fields WHERE id = ?1", x);
        const Bytes by = t.blob("SELECT " + column + " FROM record_fields WHERE id = ?1", y);
        // exec_blob takes the id before the blob, although the statement numbers the blob ?1 and
        // the id ?2.
        t.exec_blob("UPDATE record_fields SET " + column + " = ?1 WHERE id = ?2", x, by);
        t.exec_blob("UPDATE record_fields SET " + column + " = ?1 WHERE id = ?2", y, bx);
    };
    const std::vector<Case> cases{
        {"titles of two records swapped",
         [](TestVault& t, const std::string& a, const std::string& b) {
             // Only the first record is overwritten, which is enough as the second is not read.
             // Both titles are the same text, so the failure cannot come from differing content.
             t.exec_blob("UPDATE records SET title_enc = ?1 WHERE id = ?2", a,
                         t.blob("SELECT title_enc FROM records WHERE id = ?1", b));
         },
         false, ErrorCode::RecordDecryptFailed, ""},
        {"values of two fields swapped",
         [&](TestVault& t, const std::string& a, const std::string&) {
             // Both values belong to the same record, so a sealed value has to be refused even
             // when it moves only to a neighbouring field.
             swap_field_column(t, "value_enc", field_id(t, a, "username"), field_id(t, a, "url"));
         },
         false, ErrorCode::RecordDecryptFailed, ""},
        {"labels of two fields swapped",
         [&](TestVault& t, const std::string& a, const std::string&) {
             swap_field_column(t, "label_enc", field_id(t, a, "username"), field_id(t, a, "url"));
         },
         false, ErrorCode::RecordDecryptFailed, ""},
        {"same field of two records swapped",
         [&](TestVault& t, const std::string& a, const std::string& b) {
             // Here the field type, label, sort value and text all agree, and only the owning
             // record and the field id differ.
             swap_field_column(t, "value_enc", field_id(t, a, "url"), field_id(t, b, "url"));
         },
         false, ErrorCode::RecordDecryptFailed, ""},
        {"content keys of two records swapped",
         [](TestVault& t, const std::string& a, const std::string& b) {
             // The moved bytes are still a well-formed wrapped key, so the failure comes at
             // opening. The next case stores bytes that cannot be parsed at all, which is reported
             // as VaultCorrupt instead.
             t.exec_blob("UPDATE records SET wrapped_content_key = ?1 WHERE id = ?2", a,
                         t.blob("SELECT wrapped_content_key FROM records WHERE id = ?1", b));
         },
         false, ErrorCode::RecordDecryptFailed, ""},
        {"content key not a wrapped key",
         [](TestVault& t, const std::string& a, const std::string&) {
             t.exec("UPDATE records SET wrapped_content_key = CAST('not a key' AS BLOB) WHERE id = ?1", {a});
         },
         false, ErrorCode::VaultCorrupt, "record key parse"},
        {"record of another vault",
         [](TestVault& t, const std::string& a, const std::string&) {
             // The row still exists, but a record under another vault id is answered just like a
             // missing one.
             t.exec("UPDATE records SET vault_id = 'other' WHERE id = ?1", {a});
         },
         false, ErrorCode::RecordNotFound, ""},
        {"sensitive values swapped, and asked for",
         [&](TestVault& t, const std::string& a, const std::string& b) {
             // Needs the sensitive flag, because without it these values are not opened and the
             // swap would go unnoticed.
             swap_field_column(t, "value_enc", field_id(t, a, "password"), field_id(t, b, "password"));
         },
         true, ErrorCode::RecordDecryptFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh vault for each case keeps one case's damage out of the next.
        TestVault tv;
        const TestRecord login{.title = "Login",
                               .fields = {{.type = "username", .label = "User", .value = "ada"},
                                          {.type = "url", .label = "Site", .value = "https://a.example", .sort = 1},
                                          {.type = "password", .label = "Password", .value = "pw", .sensitive = true, .sort = 2}}};
        const std::string a = tv.add_record(login), b = tv.add_record(login);
        c.tamper(tv, a, b);
        auto view = load_record_view(tv.v(), a, c.sensitive);
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error().code(), c.code);
        EXPECT_EQ(view.error().detail(), c.detail);
    }

    // A swapped sensitive value that is not asked for is never opened, so cannot fail.
    TestVault tv;
    const TestRecord login{.title = "Login", .fields = {{.type = "password", .value = "pw", .sensitive = true}}};
    const std::string a = tv.add_record(login), b = tv.add_record(login);
    // Selecting by record id is enough here, because each of these records has a single field.
    const Bytes bv = tv.blob("SELECT value_enc FROM record_fields WHERE record_id = ?1", b);
    tv.exec_blob("UPDATE record_fields SET value_enc = ?1 WHERE record_id = ?2", a, bv);
    EXPECT_TRUE(load_record_view(tv.v(), a, false));
}

// The same row is unwrapped twice. Between the calls only vault_id changes and the wrapped key
// stays intact, so the refusal comes from the lookup and not from decryption.
TEST(RecordKeys, UnwrapFindsOnlyRecordsOfThisVault) {
    TestVault tv;
    const std::string id = tv.add_record({.title = "A"});
    EXPECT_TRUE(unwrap_record_key(tv.v(), id));
    tv.exec("UPDATE records SET vault_id = 'other' WHERE id = ?1", {id});
    auto gone = unwrap_record_key(tv.v(), id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), ErrorCode::RecordNotFound);
}

}  // namespace
}  // namespace qf::records
