/*
 * Checks how records are created singly, created in batches and updated through the record store,
 * against a real SQLite file in a temporary vault. Each test builds its own TestVault and passes
 * drafts to create_record, create_records or update_record. The outcome is read back through
 * views, raw SQL, audit events or the search index, so that the stored rows and the in-memory
 * state are both covered. Failed calls are checked for their error code, and where a write could
 * have begun, for rows left behind. Some tests change columns by direct SQL after a create, to
 * start an update from a state that a create does not leave.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "src/records/index_build.hpp"
#include "src/records/record_views.hpp"
#include "src/records/storage.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

// Reads in binary mode so that the bytes come back as they lie on disk, zero bytes included. A
// file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the string runs to the end of the file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One draft carries several cases at once: blanks round the title, an empty field, the same tag
// twice, and two secret field types whose drafts say they are not sensitive.
TEST(RecordStorage, CreateSealsEveryValueQueuesTheRecordAndReadsBackAfterReopening) {
    TestVault tv;
    const std::string folder = tv.add_folder("Work");
    const std::string tag = tv.add_tag("bank");
    const std::string secret = "hunter2-Very-Secret-Value";
    auto view = create_record(
        tv.v(),
        draft("  Bank login \t", {field("username", "User", "ada-lovelace"), field("text", "Empty", ""),
                                  field("password", "Pin", secret, false, 1), field("totp_secret", "OTP", "JBFHX9CSUMMI2IFV", false, 2)},
              folder, {tag, tag}));
    // The error is streamed only when the assertion fails, which matters because a result that
    // holds a value has no error to read.
    ASSERT_TRUE(view) << view.error().code_str() << " " << view.error().detail();
    const std::string id = view->summary.id;

    // The empty field is not stored; sensitive values are withheld from the view; the type forces sensitivity.
    ASSERT_EQ(view->fields.size(), 3u);
    // The leading blanks and the trailing tab of the draft's title are gone.
    EXPECT_EQ(view->summary.title, "Bank login");
    // Index 1 is the password: the empty text field that stood before it in the draft was dropped,
    // so the later fields moved up by one.
    EXPECT_EQ(view->fields[1].value, std::nullopt);
    EXPECT_TRUE(view->fields[1].isSensitive && view->fields[2].isSensitive);
    EXPECT_EQ(view->revision, 1);
    // The draft names the tag twice, yet a single link is stored.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_tags WHERE record_id = ?1", {id}), 1);
    // SQLite gives a comparison as the integer 1 or 0, read here as text. A new record has the
    // same creation and update time.
    EXPECT_EQ(text_of(tv, "SELECT created_at = updated_at FROM records WHERE id = ?1", id), "1");
    EXPECT_EQ(text_of(tv, "SELECT sync_state FROM records WHERE id = ?1", id), "dirty");
    EXPECT_EQ(text_of(tv, "SELECT object_type || ' ' || local_revision || ' ' || sync_status FROM sync_items "
                          "WHERE object_id = ?1", id),
              "record 1 pending");
    // In SQL, joining text with NULL gives NULL, so ifnull keeps the rest of the row visible when
    // there is no previous hash, as for a first revision.
    EXPECT_EQ(text_of(tv, "SELECT revision_number || ' ' || change_type || ' ' || ifnull(previous_revision_hash, 'NULL') "
                          "FROM record_revisions WHERE record_id = ?1", id),
              "1 create NULL");
    EXPECT_EQ(events(tv), std::vector<std::string>{"record_created"});
    // The user name can be searched for, while the password's value must not reach the search
    // index.
    EXPECT_EQ(found(tv, "ada-lovelace"), std::vector<std::string>{id});
    EXPECT_TRUE(found(tv, secret).empty());

    // A second connection with keys unwrapped afresh reads every value back.
    auto db = database::open(tv.dir() / "vault.db");
    ASSERT_TRUE(db);
    // The domain keys are unwrapped from the database with the master key, not copied from the
    // open vault, so this also proves that the wrapped keys on disk are usable.
    auto domains = vault::load_domain_keys(*db, tv.id(), tv.master());
    ASSERT_TRUE(domains);
    // The new vault starts with an empty search index, so the values checked below cannot come
    // from the memory of the vault that wrote them. The connection and keys are moved in and must
    // not be used directly afterwards.
    vault::UnlockedVault reopened(std::move(*db), tv.id(), tv.dir(), vault::VaultKeys{tv.master().clone(), std::move(*domains)},
                                  search::SearchIndex{}, tv.v().device_id, DeviceIdentity::generate(), 0);
    auto full = load_record_view(reopened, id, true);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->fields.size(), 3u);
    EXPECT_EQ(full->summary.folderId, folder);
    EXPECT_EQ(full->summary.tagIds, std::vector<std::string>{tag});
    EXPECT_EQ(full->fields[0].value, "ada-lovelace");
    EXPECT_EQ(full->fields[1].value, secret);
    EXPECT_EQ(full->fields[2].value, "JBFHX9CSUMMI2IFV");

    // Nothing the user typed reaches the database files in clear.
    const std::string stored = file_bytes(tv.dir() / "vault.db") + file_bytes(tv.dir() / "vault.db-wal");
    // Without this check, files that could not be read would pass the search below, since nothing
    // is found in an empty string.
    ASSERT_FALSE(stored.empty());
    // The user name and title are searched for too: being shown in a view without secrets does not
    // mean being stored in clear.
    for (const std::string& plain : {secret, std::string("ada-lovelace"), std::string("Bank login"), std::string("JBFHX9CSUMMI2IFV")})
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
}

// Every type the item templates use is written and read back; a secret field type is stored
// sensitive even when its draft did not ask for it, the others only when asked.
TEST(RecordStorage, EveryTemplateTypeIsAcceptedAndSecretFieldTypesAreStoredSensitive) {
    TestVault tv;
    // The flag is the sensitivity expected after storage, not the one asked for. All the drafts
    // built from this table ask for false, so a true here can only come from the field type.
    const struct {
        const char* type;
        bool secret;
    } field_cases[] = {{"text", false},       {"concealed", true},  {"username", false},  {"password", true},
                       {"url", false},        {"email", false},     {"phone", false},     {"date", false},
                       {"number", false},     {"multiline", false}, {"totp_secret", true}, {"key_value", false},
                       {"file_ref", false},   {"boolean", false},   {"select", false},    {"custom", false},
                       {"private_key", true}, {"recovery_phrase", true}, {"pin", true},   {"cvv", true}};
    std::vector<FieldDraft> fields;
    // The sort value is the vector's size before the push, giving 0, 1, 2 and so on. This keeps
    // the stored order equal to the table's order, which the comparison by index below relies on.
    for (const auto& c : field_cases)
        fields.push_back(field(c.type, c.type, std::string("value of ") + c.type, false,
                               static_cast<std::int64_t>(fields.size())));
    // Each record type gets the whole set of field types, so no pairing of the two may be refused.
    for (const char* type : {"login", "secure_note", "payment_card", "identity", "software_licence", "ssh_key",
                             "api_credential", "database_credential", "wifi_credential", "server_credential",
                             "totp", "recovery_codes", "document", "photo", "generic_secret", "custom", "passkey",
                             "oauth_app", "openpgp_key", "certificate", "crypto_recovery"}) {
        SCOPED_TRACE(type);
        RecordDraft d = draft(std::string("A ") + type, fields);
        d.recordType = type;
        auto view = create_record(tv.v(), d);
        ASSERT_TRUE(view) << view.error().detail();
        // The view returned by the create withholds secrets, so the record is loaded again with
        // them to compare the values.
        auto full = load_record_view(tv.v(), view->summary.id, true);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->summary.recordType, type);
        // Stops here if a field was lost, because the loop below indexes both lists up to the
        // table's size.
        ASSERT_EQ(full->fields.size(), std::size(field_cases));
        for (std::size_t i = 0; i < std::size(field_cases); ++i) {
            EXPECT_EQ(full->fields[i].fieldType, field_cases[i].type);
            EXPECT_EQ(full->fields[i].isSensitive, field_cases[i].secret) << field_cases[i].type;
            EXPECT_EQ(full->fields[i].value, std::string("value of ") + field_cases[i].type);
            // A view without secrets withholds exactly the secret ones.
            EXPECT_EQ(view->fields[i].value.has_value(), !field_cases[i].secret) << field_cases[i].type;
        }
    }
}

// Leaving out the audit event must not leave out the revision: the history starts at revision 1
// either way.
TEST(RecordStorage, CreateForImportWritesRevisionOneWithoutAnAuditEvent) {
    TestVault tv;
    auto view = create_record(tv.v(), draft("Imported"), CreationEvent::Unaudited);
    ASSERT_TRUE(view);
    EXPECT_TRUE(events(tv).empty());
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions WHERE record_id = ?1", {view->summary.id}), 1);
}

// A batch (long enough to be sealed on several threads) writes each record as a single create
// does: its rows in the order given, revision 1, its queue row, its event only when audited, the
// times it was given, and the very index entry a full build makes of it.
TEST(RecordStorage, ABatchWritesEachRecordAsASingleCreateDoes) {
    TestVault tv;
    const std::string folder = tv.add_folder("Work");
    const std::string tag = tv.add_tag("bank");
    // A record made singly before the batch shows that the batch adds to the rows and the index
    // instead of replacing them. It accounts for the 301 in the totals below.
    const std::string kept = create(tv, draft("Kept", {field("username", "User", "kept-user")}));
    std::vector<RecordDraft> drafts;
    // The divisors 3, 5 and 7 share no factor, so each mix of folder, tag and OTP value turns up
    // within the first 105 drafts. Draft 0 has all three, and draft 1 has none of them.
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        drafts.push_back(draft("Site " + n,
                               {field("username", "User", "user-" + n), field("password", "Password", "pw-" + n, true, 1),
                                field("totp_secret", "OTP", i % 7 == 0 ? "JBFHX9CSUMMI2IFV" : "", false, 2)},
                               i % 3 == 0 ? std::optional<std::string>(folder) : std::nullopt,
                               i % 5 == 0 ? std::vector<std::string>{tag} : std::vector<std::string>{}, i % 11 == 0));
    }
    // A batch entry points at its draft, so the drafts vector is filled completely first and must
    // not grow or go away until create_records has returned.
    std::vector<NewRecord> batch;
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        // Record 42 alone asks for an audit event. As 42 is not a multiple of 4, it also keeps its
        // times unset.
        CreationOptions options{i == 42 ? CreationEvent::Audited : CreationEvent::Unaudited, std::nullopt, std::nullopt};
        // One record in four brings its own times; the others leave both unset for the store to
        // fill in.
        if (i % 4 == 0) options.createdAt = options.updatedAt = "2020-01-02T03:04:05Z";
        batch.push_back({&drafts[i], options});
    }
    const auto ids = must(create_records(tv.v(), batch), "batch");
    ASSERT_EQ(ids.size(), drafts.size());

    // Row ids grow with each insert into this table, so ordering by them shows the order of
    // writing, however the sealing was shared out among threads.
    auto listed = database::Statement::prepare(tv.db(), "SELECT id FROM records ORDER BY rowid");
    ASSERT_TRUE(listed);
    auto in_rows = must(listed->first_column_texts());
    std::vector<std::string> expected{kept};
    expected.insert(expected.end(), ids.begin(), ids.end());
    EXPECT_EQ(in_rows, expected);
    // One event belongs to the record created singly and the other to record 42.
    EXPECT_EQ(events(tv), (std::vector<std::string>{"record_created", "record_created"}));
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items WHERE local_revision = 1 AND sync_status = 'pending'"), 301);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions WHERE revision_number = 1"), 301);

    // Builds a second index from the database alone, to compare with the live one that the creates
    // have kept up to date.
    auto built = must(build_index(tv.db(), tv.v().keys), "build");
    ASSERT_EQ(tv.v().index.size(), 301u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        auto view = must(load_record_view(tv.v(), ids[i], true), "view");
        EXPECT_EQ(view.summary.title, "Site " + n);
        // An empty OTP value is not stored, so record 7 has three fields and record 8 has two.
        ASSERT_EQ(view.fields.size(), i % 7 == 0 ? 3u : 2u);
        EXPECT_EQ(view.fields[1].value, "pw-" + n);
        // Compares both ways: records with given times must show them, and the others must not
        // have picked them up from a neighbour in the batch.
        EXPECT_EQ(view.summary.createdAt == "2020-01-02T03:04:05Z", i % 4 == 0);
        // The revision is a separate stored copy of the content, so it is read and compared on its
        // own, secret value included.
        auto revision = must(read_revision(tv.v(), ids[i], 1), "revision");
        EXPECT_EQ(revision.title, "Site " + n);
        ASSERT_EQ(revision.fields.size(), view.fields.size());
        EXPECT_EQ(revision.fields[1].value.view(), "pw-" + n);
        const search::Doc* live = tv.v().index.find(ids[i]);
        const search::Doc* full = built.find(ids[i]);
        // Both lookups return pointers that are null when the id is unknown, so they are checked
        // before use.
        ASSERT_TRUE(live && full);
        EXPECT_EQ(live->summary, full->summary);
        EXPECT_EQ(live->text, full->text);
    }
}

// The first draft refused or write failed, however far into the batch, leaves nothing of it, in
// the database or the index.
TEST(RecordStorage, ABatchThatFailsLeavesNothingOfIt) {
    TestVault tv;
    const std::string kept = create(tv, draft("Kept", {field("username", "User", "kept-user")}));
    struct Case {
        const char* name;
        RecordDraft bad;
        ErrorCode code;
    };
    // The two cases fail in different ways: a title of 501 characters is refused as invalid input,
    // while a missing folder comes back as an internal error.
    const std::vector<Case> cases{{"a title too long", draft(std::string(501, 'x')), ErrorCode::InvalidInput},
                                  {"a folder that names none", draft("X", {}, "no-such-folder"), ErrorCode::Internal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordDraft> drafts;
        // The bad draft stands at index 230 of 250, so 230 good ones come before it and would be
        // left behind if the batch were not undone as a whole.
        for (int i = 0; i < 250; ++i)
            drafts.push_back(i == 230 ? c.bad : draft("Site " + std::to_string(i), {field("username", "User", "u")}));
        std::vector<NewRecord> batch;
        // All entries ask for an audit event, so an event that outlived the failed batch would
        // show in the check below.
        for (const RecordDraft& d : drafts) batch.push_back({&d, {CreationEvent::Audited, std::nullopt, std::nullopt}});
        auto made = create_records(tv.v(), batch);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code(), c.code);
        // The counts of one here and below are the rows of the record created before the loop,
        // which has a single field. Both cases share the vault, so remains of the first would also
        // upset the second.
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 1);
        EXPECT_EQ(events(tv), std::vector<std::string>{"record_created"});
        // The index lives in memory, where a database rollback does not reach it, so it needs a
        // check of its own.
        ASSERT_EQ(tv.v().index.size(), 1u);
        EXPECT_NE(tv.v().index.find(kept), nullptr);
    }
}

TEST(RecordStorage, AFailedWriteLeavesNoRowBehind) {
    TestVault tv;
    const std::string id = create(tv, draft("Kept", {field("username", "User", "kept-user")}));
    // Joins the time and the revision into one text, to compare later as a single before-and-after
    // value.
    const std::string before = text_of(tv, "SELECT updated_at || revision FROM records WHERE id = ?1", id);
    struct Case {
        const char* name;
        RecordDraft draft;
    };
    // Each draft is valid apart from an id that names nothing. Its one field would raise the field
    // count if the write were only partly undone.
    const std::vector<Case> cases{{"unknown folder", draft("X", {field("text", "a", "b")}, "no-such-folder")},
                                  {"unknown tag", draft("X", {field("text", "a", "b")}, std::nullopt, {"no-such-tag"})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = create_record(tv.v(), c.draft);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code(), ErrorCode::Internal);
        // The detail shows that the database's foreign key constraint refused the row, so the
        // failure came during the write and not from a check of the draft.
        EXPECT_NE(created.error().detail().find("FOREIGN KEY"), std::string::npos);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 1);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_tags"), 0);

        // The same draft is now tried on an existing record, where a partial write would damage
        // content instead of adding rows.
        auto updated = update_record(tv.v(), id, c.draft, ChangeType::Update);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().code(), ErrorCode::Internal);
        auto view = load_record_view(tv.v(), id, true);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->summary.title, "Kept");
        ASSERT_EQ(view->fields.size(), 1u);
        EXPECT_EQ(view->fields[0].value, "kept-user");
        // Neither the update time nor the revision may move when the update fails.
        EXPECT_EQ(text_of(tv, "SELECT updated_at || revision FROM records WHERE id = ?1", id), before);
        EXPECT_EQ(text_of(tv, "SELECT local_revision FROM sync_items WHERE object_id = ?1", id), "1");
    }
    // Two failed creates and two failed updates have added no event to that of the first create.
    EXPECT_EQ(events(tv), std::vector<std::string>{"record_created"});
}

TEST(RecordStorage, UpdateReplacesTheContentKeepsGivenFieldIdsAndRequeues) {
    TestVault tv;
    const std::string tag = tv.add_tag("old");
    const std::string id =
        create(tv, draft("First", {field("username", "User", "ada"), field("password", "Pass", "pw-1", true, 1)}, std::nullopt, {tag}));
    // The view is loaded for the field ids; secrets are not needed for that.
    auto created = must(load_record_view(tv.v(), id, false));
    const std::string kept_field = created.fields[0].id;
    const std::string queue_id = text_of(tv, "SELECT id FROM sync_items WHERE object_id = ?1", id);
    // Marks the record as synced, so that the pending status expected below must come from the
    // update and not from the create.
    tv.exec("UPDATE sync_items SET sync_status = 'synced' WHERE object_id = ?1", {id});
    // Trashes and archives the record by direct SQL. A draft has no say over these two states, and
    // the update must carry them over.
    tv.exec("UPDATE records SET trashed_at = '2026-02-01T00:00:00Z', archived_at = '2026-02-02T00:00:00Z' WHERE id = ?1",
            {id});

    // The three fields cover the three outcomes: one passes its old id and keeps it, one has no id
    // and gets a new one, and one is empty and is dropped. No tags are given, which clears the old
    // link.
    auto updated = update_record(tv.v(), id,
                                 draft(" Second ", {field("username", "Login", "grace", false, 0, kept_field),
                                                    field("url", "Site", "https://example.org", false, 1),
                                                    field("text", "Gone", "")}),
                                 ChangeType::Update);
    ASSERT_TRUE(updated) << updated.error().code_str() << " " << updated.error().detail();
    EXPECT_EQ(updated->revision, 2);
    EXPECT_EQ(updated->summary.title, "Second");
    ASSERT_EQ(updated->fields.size(), 2u);
    EXPECT_EQ(updated->fields[0].id, kept_field);
    EXPECT_EQ(updated->fields[0].value, "grace");
    EXPECT_NE(updated->fields[1].id, created.fields[1].id);
    EXPECT_TRUE(updated->summary.tagIds.empty());
    EXPECT_TRUE(updated->summary.trashed && updated->summary.archived);
    // The queue row is reused: its id is the same as before, while its revision rises to 2 and its
    // status returns to pending.
    EXPECT_EQ(text_of(tv, "SELECT id || ' ' || local_revision || ' ' || sync_status FROM sync_items WHERE object_id = ?1", id),
              queue_id + " 2 pending");
    // Row 1 already holds the content replaced by the first update.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions WHERE record_id = ?1", {id}), 1);
    EXPECT_EQ(events(tv), (std::vector<std::string>{"record_created", "record_updated"}));
    EXPECT_EQ(found(tv, "grace"), std::vector<std::string>{id});
    // The index entry was replaced, not added to, so the old user name no longer leads to the
    // record.
    EXPECT_TRUE(found(tv, "ada").empty());
}

// The update writes the folder, the record's state, the queue row's status and the tag links only
// where they change; each case starts from another stored state and must end as a whole rewrite would.
TEST(RecordStorage, UpdateEndsTheSameWhicheverColumnsAndLinksItFindsAsTheyWere) {
    TestVault tv;
    const std::string home = tv.add_folder("Home"), work = tv.add_folder("Work");
    // The store reads links in tag-id order: a names the lower id, b the higher.
    const std::string one = tv.add_tag("one"), two = tv.add_tag("two");
    // Tag ids are generated, so which tag has the lower one differs from run to run. Sorting them
    // here gives the cases fixed names to work with.
    const std::string a = std::min(one, two), b = std::max(one, two);
    struct Case {
        const char* name;
        std::optional<std::string> folder_before, folder_after;
        const char* state_before;   // records.sync_state
        const char* status_before;  // sync_items.sync_status
        bool conflict_before;
        std::vector<std::string> tags_before, tags_after;
        const char* links_after;  // tag links in the order they were made
    };
    // Two cases are easy to misread. In the reordered one the draft names b, a, b, and the repeat
    // is dropped, leaving b a. In the one remade in order, links made as b a are read back as a b,
    // which looks the same as the draft, yet they must end up made as a b.
    const std::vector<Case> cases{
        {"all as they were", home, home, "dirty", "pending", false, {a}, {a}, "a"},
        {"folder set", std::nullopt, work, "synced", "synced", false, {}, {}, ""},
        {"folder moved", home, work, "dirty", "pending", true, {a}, {b}, "b"},
        {"folder cleared", home, std::nullopt, "synced", "pending", true, {a, b}, {b, a}, "b a"},
        {"links reordered", std::nullopt, std::nullopt, "dirty", "synced", false, {a, b}, {b, a, b}, "b a"},
        {"link added", std::nullopt, std::nullopt, "dirty", "pending", false, {a}, {a, b}, "a b"},
        {"links remade in order", std::nullopt, std::nullopt, "dirty", "pending", false, {b, a}, {a, b}, "a b"},
        {"link dropped", work, work, "synced", "synced", true, {a}, {}, ""}};
    // Lists a record's links in the order they were made, by row id, as letters: a link to the
    // higher tag followed by one to the lower gives "b a".
    const auto names = [&](const std::string& id) {
        std::string out;
        auto st = must(
            database::Statement::prepare(tv.db(), "SELECT tag_id FROM record_tags WHERE record_id = ?1 ORDER BY rowid"));
        st.bind_text(1, id);
        while (must(st.step())) out += (out.empty() ? "" : " ") + std::string(st.text(0) == a ? "a" : "b");
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            create(tv, draft("Before", {field("username", "User", "ada")}, c.folder_before, c.tags_before));
        // A create leaves the record dirty and its queue row pending, so the case's starting
        // states are written over those.
        tv.exec("UPDATE records SET sync_state = ?2 WHERE id = ?1", {id, c.state_before});
        tv.exec("UPDATE sync_items SET sync_status = ?2, conflict_id = ?3 WHERE object_id = ?1",
                {id, c.status_before, c.conflict_before ? "a-conflict" : ""});
        // The exec helper binds text only and cannot pass NULL, so a case without a conflict has
        // its placeholder text turned into NULL by a second statement.
        if (!c.conflict_before) tv.exec("UPDATE sync_items SET conflict_id = NULL WHERE object_id = ?1", {id});

        auto updated = update_record(
            tv.v(), id, draft("After", {field("username", "User", "grace")}, c.folder_after, c.tags_after),
            ChangeType::Update);
        ASSERT_TRUE(updated) << updated.error().code_str() << " " << updated.error().detail();
        // Whatever the starting state, the record must end dirty at revision 2 with the draft's
        // folder.
        EXPECT_EQ(text_of(tv,
                          "SELECT ifnull(folder_id, 'none') || ' ' || sync_state || ' ' || revision FROM records "
                          "WHERE id = ?1",
                          id),
                  c.folder_after.value_or("none") + " dirty 2");
        // The queue row returns to pending at revision 2, but a conflict id that was set stays: an
        // update does not settle a conflict.
        EXPECT_EQ(text_of(tv,
                          "SELECT local_revision || ' ' || sync_status || ' ' || ifnull(conflict_id, 'none') "
                          "FROM sync_items WHERE object_id = ?1",
                          id),
                  std::string("2 pending ") + (c.conflict_before ? "a-conflict" : "none"));
        EXPECT_EQ(names(id), c.links_after);
        EXPECT_EQ(updated->summary.folderId, c.folder_after);
        auto view = must(load_record_view(tv.v(), id, false));
        EXPECT_EQ(view.summary.folderId, c.folder_after);
        const std::string links = c.links_after;
        // Works out the number of links from the letters: "b a" has three characters, and (3 + 1)
        // / 2 is 2; "a" gives 1.
        EXPECT_EQ(view.summary.tagIds.size(), links.empty() ? 0u : (links.size() + 1) / 2);
    }
}

// Another connection to the same file may commit while an update waits for the write lock: the
// update must end as its draft says, not keep what that connection wrote to the columns it had
// read as unchanged. A busy handler holds the update until the other commit is in.
TEST(RecordStorage, UpdateAfterAnotherConnectionWroteMeanwhileEndsAsItsDraftSays) {
    TestVault tv;
    const std::string home = tv.add_folder("Home"), work = tv.add_folder("Work");
    const std::string id = create(tv, draft("Before", {field("username", "User", "ada")}, home));
    auto other = database::open(tv.dir() / "vault.db");
    ASSERT_TRUE(other);
    // An immediate transaction takes the write lock at once, so the update started below must wait
    // for it.
    ASSERT_TRUE(database::exec_batch(*other, "BEGIN IMMEDIATE"));
    // The record was created dirty in the home folder, and the draft below keeps that folder. This
    // statement changes both columns, so an update that skipped them as unchanged would end in the
    // wrong folder, marked synced.
    auto change =
        database::Statement::prepare(*other, "UPDATE records SET sync_state = 'synced', folder_id = ?2 WHERE id = ?1");
    ASSERT_TRUE(change);
    change->bind_text(1, id).bind_text(2, work);
    ASSERT_TRUE(change->run());
    // Carries the two signals between the threads: blocked says that the update has met the lock,
    // and released says that the other connection has committed. Both are read and written under
    // the mutex.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool blocked = false, released = false;
    } gate;
    // SQLite takes a plain function pointer here, so the lambda captures nothing and gets the gate
    // through the void pointer.
    sqlite3_busy_handler(
        tv.db().handle(),
        [](void* p, int) -> int {
            auto& g = *static_cast<Gate*>(p);
            std::unique_lock lock(g.m);
            g.blocked = true;
            g.cv.notify_all();
            // Tests the flag rather than the wake-up, so a further call after the release returns
            // at once.
            g.cv.wait(lock, [&] { return g.released; });
            // A non-zero result tells SQLite to try for the lock again; zero would make the call
            // fail as busy.
            return 1;
        },
        &gate);
    // Starts as an error, so the assertion after the join cannot pass unless the thread has stored
    // a real result.
    VaultResult<RecordView> updated = tl::unexpected(VaultError::internal("not run"));
    // Until the join, the main thread uses the other connection and the gate but leaves this
    // vault's connection to the editor.
    std::thread editor([&] {
        updated = update_record(tv.v(), id, draft("After", {field("username", "User", "grace")}, home), ChangeType::Update);
    });
    {
        std::unique_lock lock(gate.m);
        // Waits until the update is held at the lock, so the commit below falls between its start
        // and its write. The flag covers the case where the handler ran before this wait began.
        gate.cv.wait(lock, [&] { return gate.blocked; });
    }
    ASSERT_TRUE(database::exec_batch(*other, "COMMIT"));
    {
        std::lock_guard lock(gate.m);
        // Set under the mutex so that the handler cannot miss it between testing the flag and
        // going to sleep.
        gate.released = true;
    }
    gate.cv.notify_all();
    // The result may be read only after the join, which also ensures that the thread no longer
    // uses the gate.
    editor.join();
    // The handler holds a pointer to the local gate, so it is removed before later statements run
    // on this connection.
    sqlite3_busy_handler(tv.db().handle(), nullptr, nullptr);
    ASSERT_TRUE(updated);
    // The update wins as the later writer: the home folder and the dirty state replace the work
    // folder and the synced state.
    EXPECT_EQ(text_of(tv, "SELECT ifnull(folder_id, 'none') || ' ' || sync_state FROM records WHERE id = ?1", id),
              home + " dirty");
}

TEST(RecordStorage, UpdateOfARecordNotInTheVaultIsNotFound) {
    TestVault tv;
    const std::string id = create(tv, draft("Elsewhere"));
    for (const std::string& target : {std::string("no-such-record"), id}) {
        // The second pass uses a real id but first moves its row to another vault, so finding the
        // id in the table is not enough.
        if (target == id) tv.exec("UPDATE records SET vault_id = 'another-vault' WHERE id = ?1", {id});
        auto r = update_record(tv.v(), target, draft("New"), ChangeType::Update);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::RecordNotFound);
    }
}

TEST(RecordStorage, InvalidDraftWritesNothing) {
    TestVault tv;
    // A title of blanks alone is refused, and since the draft is checked before anything is
    // written, no row appears.
    auto r = create_record(tv.v(), draft("   "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 0);
}

}  // namespace
}  // namespace qf::records
