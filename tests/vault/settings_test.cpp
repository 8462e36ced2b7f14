/*
 * Checks how vault settings are stored as JSON in vault_meta, read back and turned into sizes and
 * durations. The fixture builds a migrated database with a single vault row, so tests can plant
 * raw text, load it and inspect the columns. Loading from the database falls back to the defaults
 * when a document is unacceptable, whereas reading a JSON value directly reports what was wrong.
 * The last test covers the arithmetic derived from the limits.
 */
#include "src/vault/settings.hpp"

#include <gtest/gtest.h>

#include "src/database/database.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::vault {
namespace {

// The compact text a default VaultSettings is saved as. Its key order is also the element order of
// the array form, so moving a field changes the meaning of stored arrays.
constexpr const char* kDefaultsText =
    R"({"reauthForReveal":false,"reauthForExport":true,"attachmentLimitMb":100,"revisionKeep":20,)"
    R"("revisionDays":90,"trashRetentionDays":30,"confirmExternalLinks":true,"showRecent":true,)"
    R"("lockOnMinimise":false,"lockOnSleep":true})";

class SettingsStore : public ::testing::Test {
protected:
    // The order is fixed: migrate creates vault_meta, which the insert needs. A fatal failure here
    // makes GoogleTest skip the test body.
    void SetUp() override {
        auto opened = database::open(dir_ / "vault.db");
        ASSERT_TRUE(opened);
        db_ = std::move(*opened);
        ASSERT_TRUE(database::migrate(db_));
        ASSERT_TRUE(database::exec_batch(db_,
                                         "INSERT INTO vault_meta (id, schema_version, created_at, updated_at) "
                                         "VALUES ('v1', 1, 't0', 't0')"));
    }
    void store(const std::string& text) {
        auto stmt = database::Statement::prepare(db_, "UPDATE vault_meta SET settings_json = ?1 WHERE id = 'v1'");
        ASSERT_TRUE(stmt->bind_text(1, text).run());
    }
    // Column names cannot be bound as SQL parameters, so the name is joined into the query. There
    // is no WHERE clause because the fixture has one row. EXPECT is used since ASSERT cannot
    // appear in a function that returns a value.
    std::string column(const char* name) {
        auto stmt = database::Statement::prepare(db_, std::string("SELECT ") + name + " FROM vault_meta");
        EXPECT_TRUE(stmt->step().value());
        return stmt->text(0);
    }

    // Declared before the connection so that the database is closed before the directory object is
    // destroyed.
    testing::TempDir dir_;
    database::Connection db_;
};

// Returns the defaults with one change applied. Lambdas passed here must not capture, or they
// would not convert to a function pointer.
VaultSettings with(void (*change)(VaultSettings&)) {
    VaultSettings s;
    change(s);
    return s;
}

// One bad known field discards the whole document: with revisionKeep 5 and showRecent "yes", the 5
// is lost too. Unknown keys are skipped, even when repeated, but a repeated known key is rejected
// even if both values agree. Integers must be written as such, so 5.0 and 1e1 fail, and 4294967296
// is one past the 32-bit maximum. A short array sets the leading fields and leaves the rest at
// their defaults.
TEST_F(SettingsStore, StoredDocumentsReadAllOrNothing) {
    const VaultSettings defaults;
    struct Case {
        const char* stored;
        VaultSettings want;
    };
    const Case cases[] = {
        {"{}", defaults},
        {"not json at all", defaults},
        {"", defaults},
        {R"({"revisionKeep":5})", with([](VaultSettings& s) { s.revisionKeep = 5; })},
        {R"({"revisionKeep":-1})", defaults},
        {R"({"revisionKeep":5.0})", defaults},
        {R"({"revisionKeep":1e1})", defaults},
        {R"({"revisionKeep":null})", defaults},
        {R"({"revisionKeep":4294967296})", defaults},
        {R"({"revisionKeep":4294967295})", with([](VaultSettings& s) { s.revisionKeep = 4294967295u; })},
        {R"({"revisionKeep":5,"showRecent":"yes"})", defaults},
        {R"({"showRecent":false,"showRecent":false})", defaults},
        {R"({"showRecent":1})", defaults},
        {R"({"theme":"dark","lockOnSleep":false})", with([](VaultSettings& s) { s.lockOnSleep = false; })},
        {R"({"theme":1,"theme":2,"revisionKeep":3})", with([](VaultSettings& s) { s.revisionKeep = 3; })},
        {R"({"RevisionKeep":3})", defaults},
        {"[true]", with([](VaultSettings& s) { s.reauthForReveal = true; })},
        {"[true,false,7]", with([](VaultSettings& s) {
             s.reauthForReveal = true;
             s.reauthForExport = false;
             s.attachmentLimitMb = 7;
         })},
        {"[false,true,100,20,90,30,true,true,false,true,false]", defaults},
        {R"({"revisionKeep":5} trailing)", defaults},
        {R"("a string")", defaults},
        {"null", defaults},
    };
    for (const Case& c : cases) {
        store(c.stored);
        auto got = load_settings(db_, "v1");
        ASSERT_TRUE(got) << c.stored;
        EXPECT_EQ(*got, c.want) << c.stored;
        EXPECT_EQ(column("settings_json"), c.stored);  // reading never rewrites the document
    }
}

TEST_F(SettingsStore, SaveWritesTheCompactFormAndRoundTrips) {
    ASSERT_TRUE(save_settings(db_, "v1", VaultSettings{}));
    EXPECT_EQ(column("settings_json"), kDefaultsText);
    // The row was inserted with 't0', so any other value shows that saving also stamps the time.
    EXPECT_NE(column("updated_at"), "t0");

    VaultSettings changed;
    changed.reauthForReveal = true;
    changed.attachmentLimitMb = 4294967295u;
    changed.trashRetentionDays = 0;
    changed.lockOnSleep = false;
    ASSERT_TRUE(save_settings(db_, "v1", changed));
    EXPECT_EQ(load_settings(db_, "v1").value(), changed);

    // An UPDATE that matches no row still succeeds in SQL, so saving to an unknown vault reports
    // nothing, while loading from one fails.
    EXPECT_TRUE(save_settings(db_, "no-such-vault", VaultSettings{}));  // changes nothing, no error
    EXPECT_EQ(load_settings(db_, "v1").value(), changed);

    auto missing = load_settings(db_, "no-such-vault");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::Internal);
    EXPECT_EQ(missing.error().detail().rfind("database: ", 0), 0u);
}

// The same kinds of input that loading replaces with defaults give an error message here. The
// first array has eleven elements for ten fields, hence "fewer elements in array".
TEST(VaultSettings, ArgumentReaderReportsErrors) {
    auto one = json::parse("[true]");
    ASSERT_TRUE(one);
    EXPECT_EQ(VaultSettings::from_json_value(one->root()).value(),
              with([](VaultSettings& s) { s.reauthForReveal = true; }));

    struct Case {
        const char* text;
        const char* message_part;
    };
    for (const Case& c : {Case{"[false,true,100,20,90,30,true,true,false,true,false]", "fewer elements in array"},
                          Case{R"({"lockOnSleep":true,"lockOnSleep":true})", "duplicate field `lockOnSleep`"},
                          Case{R"({"revisionDays":-3})", "invalid"}, Case{R"("x")", "invalid type"}}) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        auto r = VaultSettings::from_json_value(doc->root());
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(VaultSettings::field_of_key("showRecent"), SettingsField::ShowRecent);
    EXPECT_FALSE(VaultSettings::field_of_key("showrecent").has_value());
}

TEST(VaultSettings, DerivedSizesDoNotWrap) {
    VaultSettings s;
    s.attachmentLimitMb = 4294967295u;
    s.revisionDays = 4294967295u;
    s.trashRetentionDays = 4294967295u;
    EXPECT_EQ(s.attachment_limit_bytes(), 4294967295ull * 1048576ull);
    EXPECT_EQ(s.revision_max_age_seconds(), 4294967295ll * 86400ll);
    EXPECT_EQ(s.trash_retention_seconds(), 4294967295ll * 86400ll);
    EXPECT_EQ(VaultSettings{}.attachment_limit_bytes(), 104857600u);
}

}  // namespace
}  // namespace qf::vault
