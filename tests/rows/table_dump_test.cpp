// Rows out of a table and back: every storage class through its JSON form, the refusals, and the two
// ways an existing row is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/document.hpp"
#include "src/rows/row.hpp"
#include "src/rows/table_dump.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

// A helper for literals. EXPECT records a bad text but does not stop the test, and the parsed
// document is used right after, so callers must pass well-formed JSON whose root is an array of
// row objects.
std::vector<rows::RowObject> rows_of(std::string_view json_array) {
    auto doc = json::parse(json_array);
    EXPECT_TRUE(doc) << json_array;
    std::vector<rows::RowObject> rows;
    EXPECT_TRUE(rows::RowList::read(doc->root(), rows)) << json_array;
    return rows;
}

// Renders a whole table as one JSON text, so that a test can compare it with a single literal. A
// failed dump is reported with its detail and then written as an empty row list, so the caller's
// own comparison still runs.
std::string dumped(database::Connection& db, std::string_view table) {
    auto rows = rows::dump_table(db, table);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().detail());
    json::Writer w;
    rows::RowList::write(w, rows ? *rows : std::vector<rows::RowObject>{});
    return w.str();
}

// Asks SQLite for the storage class, which the JSON form cannot show: a BLOB and a text holding
// its Base64 both dump as the same string. The calling test must have created the table conv with
// a column v. A missing row and a failing step are both reported as a failure.
std::string typeof_v(TestVault& tv, std::int64_t id) {
    auto stmt = database::Statement::prepare(tv.db(), "SELECT typeof(v) FROM conv WHERE id = ?1");
    stmt->bind_int(1, id);
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->text(0);
}

TEST(TableDump, EveryValueRoundTripsThroughAMigratedDatabase) {
    TestVault tv;
    // A column without a declared type keeps each value's storage class as bound.
    tv.exec("CREATE TABLE conv (id INTEGER PRIMARY KEY, v, b BLOB)");
    // This list, not the declared type, decides which strings are tried as Base64: v is listed
    // though it has no type, and b is a BLOB column that is not listed.
    const std::string_view blob_columns[] = {"v"};
    struct Case {
        std::string given;  // the JSON value of "v"
        std::string stored; // its storage class after restore
        std::string back;   // the JSON value a dump gives
    };
    // The integer cases sit at the ends of the signed 64-bit range. One above the maximum,
    // 9223372036854775808, no longer fits and becomes a real, dumped with ".0" so that it stays a
    // real when read again. A string that is not strict Base64 is kept as text, and booleans,
    // arrays and objects become their compact JSON text, which a dump then gives as a string.
    const std::vector<Case> cases = {
        {"null", "null", "null"},
        {"9223372036854775807", "integer", "9223372036854775807"},
        {"-9223372036854775808", "integer", "-9223372036854775808"},
        {"9223372036854775808", "real", "9223372036854775808.0"},
        {"1.0", "real", "1.0"},
        {"0.30000000000000004", "real", "0.30000000000000004"},
        {"1e300", "real", "1e+300"},
        {"-2.5E-3", "real", "-0.0025"},
        {"\"AAEC\"", "blob", "\"AAEC\""},
        {"\"\"", "blob", "\"\""},
        {"\"AAE\"", "text", "\"AAE\""},
        {"\"AAEC \"", "text", "\"AAEC \""},
        {"\"AAF=\"", "text", "\"AAF=\""},  // non-zero trailing bits: not strict Base64
        {"true", "text", "\"true\""},
        {"[1, {\"a\": null}]", "text", "\"[1,{\\\"a\\\":null}]\""},
        {"{\"k\": \"x\"}", "text", "\"{\\\"k\\\":\\\"x\\\"}\""},
    };
    // Case i gets id i + 1, which ties each case to its row below. The key b is left out of every
    // object on purpose.
    std::string rows = "[";
    for (std::size_t i = 0; i < cases.size(); ++i)
        rows += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i + 1) + ",\"v\":" + cases[i].given + "}";
    rows += "]";
    ASSERT_TRUE(rows::restore_table(tv.db(), "conv", blob_columns, rows_of(rows)));

    auto dump = rows::dump_table(tv.db(), "conv");
    ASSERT_TRUE(dump);
    ASSERT_EQ(dump->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].given);
        // Going by position relies on the dump giving the rows in ascending id order, which the id
        // inside the expected JSON checks as well.
        EXPECT_EQ(typeof_v(tv, static_cast<std::int64_t>(i + 1)), cases[i].stored);
        const auto& row = (*dump)[i];
        ASSERT_EQ(row.size(), 3u);  // every column, also the ones the object left out
        EXPECT_EQ(rows::row_to_json(row),
                  "{\"b\":null,\"id\":" + std::to_string(i + 1) + ",\"v\":" + cases[i].back + "}");
    }

    // The same Base64 under a column that is not in the list stays text.
    ASSERT_TRUE(rows::restore_table(tv.db(), "conv", {}, rows_of(R"([{"id":100,"v":"AAEC"}])")));
    EXPECT_EQ(typeof_v(tv, 100), "text");
}

TEST(TableDump, RowsOfOneCallMayNameDifferentColumns) {
    TestVault tv;
    // The default on w tells a column that was not named from one that was: unnamed, it reads "w"
    // and not null. Row 5 goes back to the columns of rows 1 and 2 after two other sets, so a
    // value or column list carried over from a neighbour would show.
    tv.exec("CREATE TABLE conv (id INTEGER PRIMARY KEY, v, b BLOB, w DEFAULT 'w')");
    const std::string_view blob_columns[] = {"b"};
    // Each row is written with its own columns, whatever the row before it named.
    ASSERT_TRUE(rows::restore_table(tv.db(), "conv", blob_columns,
                                    rows_of(R"([{"id":1,"v":"a"},{"id":2,"v":"b"},{"b":"AAEC","id":3,"v":"c"},)"
                                            R"({"id":4,"w":"d"},{"id":5,"v":"e"},{"b":"AP8Q","id":6}])")));
    EXPECT_EQ(dumped(tv.db(), "conv"),
              R"([{"b":null,"id":1,"v":"a","w":"w"},{"b":null,"id":2,"v":"b","w":"w"},)"
              R"({"b":"AAEC","id":3,"v":"c","w":"w"},{"b":null,"id":4,"v":null,"w":"d"},)"
              R"({"b":null,"id":5,"v":"e","w":"w"},{"b":"AP8Q","id":6,"v":null,"w":"w"}])");
}

TEST(TableDump, ValuesOnlyTheDatabaseCanHold) {
    TestVault tv;
    tv.exec("CREATE TABLE conv (id INTEGER PRIMARY KEY, v, b BLOB)");
    // These literals exceed the range of a double, so SQLite stores infinities, for which JSON has
    // no number.
    tv.exec("INSERT INTO conv (id, v) VALUES (1, 9e999), (2, -9e999)");  // +/- infinity
    auto text = database::Statement::prepare(tv.db(), "INSERT INTO conv (id, v, b) VALUES (3, ?1, ?2)");
    const Bytes bytes = {0x00, 0xff, 0x10};
    // SQLite does not check bound text for valid UTF-8, so the bytes FF and FE are stored as they
    // are.
    text->bind_text(1, std::string_view("ok \xff\xfe end")).bind_blob(2, bytes);
    ASSERT_TRUE(text->run());

    const std::string out = dumped(tv.db(), "conv");
    // Each invalid byte becomes its own U+FFFD (EF BF BD), so two bytes give two of them. The
    // infinities dump as null.
    EXPECT_EQ(out, "[{\"b\":null,\"id\":1,\"v\":null},{\"b\":null,\"id\":2,\"v\":null},"
                   "{\"b\":\"AP8Q\",\"id\":3,\"v\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}]");

    // Restored with its blob column named, the BLOB comes back byte for byte; infinities as NULL.
    tv.exec("DELETE FROM conv");
    const std::string_view blob_columns[] = {"b"};
    ASSERT_TRUE(rows::restore_table(tv.db(), "conv", blob_columns, rows_of(out)));
    EXPECT_EQ(tv.blob("SELECT b FROM conv WHERE id = ?1", "3"), bytes);
    EXPECT_EQ(typeof_v(tv, 1), "null");
    // Only the first dump loses anything: nulls and replacement characters read back as
    // themselves, so a second dump gives the same text.
    EXPECT_EQ(dumped(tv.db(), "conv"), out);
}

TEST(TableDump, RefusalsAndTheirTexts) {
    TestVault tv;
    // The unknown-table cases need at least one row, because an empty list succeeds before the
    // table name matters.
    const auto one = rows_of(R"([{"id":"f1","name_enc":"AA==","created_at":"t","updated_at":"t"}])");
    struct Case {
        std::string table;
        std::vector<rows::RowObject> rows;
        ErrorCode code;
        std::string detail_start;
    };
    // Table names must match as a whole, and column names match by case, although SQLite itself
    // would accept NAME_ENC for name_enc. Columns that are merely missing are left to the
    // database, whose constraint error comes back as Internal and not as BackupIntegrityFailed.
    const std::vector<Case> cases = {
        {"no_such_table", one, ErrorCode::Internal, "unknown table no_such_table"},
        {"folders; DROP TABLE records", one, ErrorCode::Internal, "unknown table folders; DROP TABLE records"},
        {"folders", rows_of(R"([{"id":"f1","NAME_ENC":"AA=="}])"), ErrorCode::BackupIntegrityFailed,
         "payload contains an unknown column for folders"},
        {"folders", rows_of(R"([{"id":"f1","vault_id":"v","name_enc":"AA==","created_at":"t","updated_at":"t"},{"id":"f2","x":1}])"),
         ErrorCode::BackupIntegrityFailed, "payload contains an unknown column for folders"},
        {"folders", rows_of("[{}]"), ErrorCode::Internal, "database: "},
        {"folders", rows_of(R"([{"id":"f1"}])"), ErrorCode::Internal, "database: NOT NULL constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        auto r = rows::restore_table(tv.db(), c.table, {}, c.rows);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of SQLite's message is left open.
        EXPECT_EQ(r.error().detail().rfind(c.detail_start, 0), 0u) << r.error().detail();
    }
    // An unknown column is found before anything of its row is written.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM folders WHERE id = 'f2'"), 0);

    // Nothing to write touches nothing, not even a table that does not exist.
    EXPECT_TRUE(rows::restore_table(tv.db(), "no_such_table", {}, {}));
    // Here the refusal is SQLite's own message, unlike the "unknown table" text that a restore
    // with rows gives.
    auto missing = rows::dump_table(tv.db(), "no_such_table");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail().rfind("database: no such table", 0), 0u) << missing.error().detail();
    EXPECT_EQ(dumped(tv.db(), "tags"), "[]");
}

TEST(TableDump, AnExistingRowIsReplacedWholeOrUpdatedInPlace) {
    TestVault tv;
    // The one field makes a child row in record_fields, whose survival tells an update in place
    // from a replacement.
    const std::string id = tv.add_record({.title = "Mail", .fields = {{.label = "user", .value = "ann"}}});
    // Set away from its default of 0, so that a lost value can be seen.
    tv.exec("UPDATE records SET favourite = 1 WHERE id = ?1", {id});
    auto rows = rows::dump_table(tv.db(), "records");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    rows::RowObject row = rows->front();
    row.erase("favourite");  // left out: kept by an update, back to its default on a replace
    row["revision"] = rows::Cell::of_integer(7);
    // Taken from the table's own spec, so that the encrypted columns go back as BLOBs and not as
    // Base64 text.
    const auto& blobs = rows::table_spec("records")->blob_columns;

    // The update has to come first: the replacement below removes the child row that this step
    // must be seen to keep.
    ASSERT_TRUE(rows::restore_table(tv.db(), "records", blobs, std::vector{row}, rows::RestoreMode::Update));
    EXPECT_EQ(tv.count("SELECT revision FROM records WHERE id = ?1", {id}), 7);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields WHERE record_id = ?1", {id}), 1);
    EXPECT_EQ(tv.count("SELECT favourite FROM records WHERE id = ?1", {id}), 1);

    // Without a mode the row is replaced: the old one is deleted, its fields go with it, and the
    // unnamed favourite falls back to 0.
    ASSERT_TRUE(rows::restore_table(tv.db(), "records", blobs, std::vector{row}));
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_fields WHERE record_id = ?1", {id}), 0);  // cascaded away
    EXPECT_EQ(tv.count("SELECT favourite FROM records WHERE id = ?1", {id}), 0);
    // The row written was a copy, so the first dump still holds the title to compare with.
    EXPECT_EQ(tv.blob("SELECT title_enc FROM records WHERE id = ?1", id),
              *b64::deserialize(rows->front().at("title_enc").text));
}

TEST(TableDump, RowObjectsReadStrictly) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    // A repeated key is refused, even with values that differ, instead of letting the last one
    // win.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":2})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {"[1]", "invalid type: sequence, expected a row object"},
        {"\"x\"", "invalid type: string \"x\", expected a row object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto doc = json::parse(c.json);
        // Each case is well-formed JSON, the repeated key included, so a refusal can come only
        // from read_row.
        ASSERT_TRUE(doc);
        rows::RowObject row;
        auto st = rows::read_row(doc->root(), row);
        if (c.error.empty()) {
            ASSERT_TRUE(st);
            EXPECT_EQ(rows::row_to_json(row), R"({"a":2,"b":1})");  // keys in ascending byte order
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace qf::testing
