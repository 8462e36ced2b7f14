// The texts of JSON and database failures as the error model carries them.
#include "base/error.hpp"
#include "base/json/document.hpp"
#include "src/database/database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace qf {
namespace {

// Drives the conversions into VaultError with hand-made JSON positions, a real parse failure and a
// real SQLite failure. The checks separate detail(), the bare text, from message(), which puts the
// "internal error: " prefix before it.
TEST(VaultErrorConversions, JsonAndDatabaseTexts) {
    EXPECT_EQ(errors::from_json_error("syntax error", 3, 7).detail(), "syntax error at line 3 column 7");
    EXPECT_EQ(errors::from_json_error("missing field `vaults`", 0, 0).detail(), "missing field `vaults`");
    EXPECT_EQ(errors::from_json_error("x", 3, 7).code(), ErrorCode::Internal);
    const auto parse_error = json::parse("{\n\n  \"a\" 1}");
    ASSERT_FALSE(parse_error);
    EXPECT_EQ(errors::from_json_error(parse_error.error()).detail(), "expected `:` at line 3 column 7");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const int rc = sqlite3_exec(db, "SELECT * FROM nowhere", nullptr, nullptr, nullptr);
    const VaultError e = errors::from_sqlite(db, rc);
    // The handle is closed before the checks, so the error must hold its own copy of SQLite's
    // message.
    sqlite3_close(db);
    EXPECT_EQ(e.code(), ErrorCode::Internal);
    EXPECT_EQ(e.detail(), "database: no such table: nowhere");
    EXPECT_EQ(e.message(), "internal error: database: no such table: nowhere");
}

}  // namespace
}  // namespace qf
