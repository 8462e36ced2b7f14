#include "src/database/database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "src/database/schema.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::database {
namespace {

std::string pragma_text(Connection& db, const std::string& name) {
    auto stmt = Statement::prepare(db, "PRAGMA " + name);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->text(0);
}

std::int64_t count(Connection& db, const std::string& sql) {
    auto stmt = Statement::prepare(db, sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->int64(0);
}

bool has_column(Connection& db, const std::string& table, const std::string& column) {
    auto stmt = Statement::prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
    stmt->bind_text(1, table).bind_text(2, column);
    auto row = stmt->step();
    return row && *row && stmt->int64(0) == 1;
}

// The schema of the first `version` migrations, as a database written before the next existed.
Connection database_at(const std::filesystem::path& path, std::int64_t version) {
    auto db = open(path);
    EXPECT_TRUE(db);
    for (const Migration& m : migrations().first(static_cast<std::size_t>(version)))
        EXPECT_TRUE(exec_batch(*db, std::string(m.sql)));
    EXPECT_TRUE(exec_batch(*db, "PRAGMA user_version = " + std::to_string(version)));
    return std::move(*db);
}

Connection version_one_database(const std::filesystem::path& path) { return database_at(path, 1); }

TEST(DatabaseOpen, AppliesTheConnectionSettings) {
    testing::TempDir dir;
    const auto path = dir / "vault.db";
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(pragma_text(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma_text(*db, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*db, "synchronous"), "2");  // FULL: a commit is flushed before it returns
    EXPECT_EQ(pragma_text(*db, "temp_store"), "2");   // MEMORY
    EXPECT_EQ(pragma_text(*db, "secure_delete"), "1");
    EXPECT_EQ(pragma_text(*db, "busy_timeout"), "5000");
}

TEST(DatabaseOpen, TheLogFileShrinksBackOnceFoldedIn) {
    testing::TempDir dir;
    const auto path = dir / "vault.db";
    auto db = open(path);
    ASSERT_TRUE(db);
    const auto log_bytes = [&] { return std::filesystem::file_size(dir / "vault.db-wal"); };
    // A burst of 12 MiB in one commit, then the fold of the idle pause, then one small write.
    ASSERT_TRUE(exec_batch(*db, "CREATE TABLE t (x BLOB)"));
    auto insert = Statement::prepare(*db, "INSERT INTO t (x) VALUES (zeroblob(?1))");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int(1, 12 << 20).run());
    EXPECT_GT(log_bytes(), 12u << 20);
    checkpoint(*db);
    ASSERT_TRUE(exec_batch(*db, "INSERT INTO t (x) VALUES (1)"));
    EXPECT_LE(log_bytes(), 4u << 20);
}

TEST(DatabaseOpen, AnIdleFoldEmptiesTheLogUnlessAnotherConnectionReadsIt) {
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db);
    const auto log_bytes = [&] { return std::filesystem::file_size(dir / "vault.db-wal"); };
    ASSERT_TRUE(exec_batch(*db, "CREATE TABLE t (x BLOB); INSERT INTO t (x) VALUES (randomblob(100000))"));
    const auto written = log_bytes();
    {
        // A reader in the middle of a read keeps the frames it reads: the fold leaves them.
        auto reader = open_reader(dir / "vault.db");
        ASSERT_TRUE(reader);
        auto read = Statement::prepare(*reader, "SELECT length(x) FROM t");
        ASSERT_TRUE(read && read->step().value());
        checkpoint(*db);
        EXPECT_EQ(log_bytes(), written);
        EXPECT_EQ(read->int64(0), 100000);
        EXPECT_EQ(pragma_text(*db, "busy_timeout"), "5000");  // set back after the fold
    }
    checkpoint(*db);
    EXPECT_EQ(log_bytes(), 0u);
    EXPECT_EQ(count(*db, "SELECT SUM(length(x)) FROM t"), 100000);
}

// What a process killed right after a commit returned leaves on the disk: the file and its log (the
// shared index goes with the process; opening the copy rebuilds it from the log's checksums).
Connection left_by_a_kill(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const char* name : {"vault.db", "vault.db-wal"}) std::filesystem::copy_file(from / name, to / name);
    auto copy = open(to / "vault.db");
    EXPECT_TRUE(copy);
    return std::move(*copy);
}

TEST(DatabaseOpen, EveryReturnedCommitIsInTheLogFile) {
    struct Case {
        const char* what;
        const char* fill;  // run in one transaction after the table is made
        std::int64_t rows, bytes;
    };
    // One frame; a few dozen frames; more frames than one write takes; and a transaction whose
    // pages outgrow a tiny cache, so that SQLite writes some to the log early, changes them again
    // and then rewrites the checksums of the frames after them once the commit frame is written.
    const Case cases[] = {
        {"one row", "INSERT INTO t (x) VALUES (randomblob(10))", 1, 10},
        {"pages", "WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                  "INSERT INTO t (x) SELECT randomblob(3000) FROM n", 20, 60000},
        {"many pages", "WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                       "INSERT INTO t (x) SELECT randomblob(3000) FROM n", 100, 300000},
        {"spilled and changed again",
         "PRAGMA cache_size = 10; WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO t (x) SELECT randomblob(1000) FROM n; UPDATE t SET x = randomblob(1001) WHERE rowid <= 3",
         200, 200003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir, copy_dir;
        auto db = open(dir / "vault.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(exec_batch(*db, "CREATE TABLE t (x BLOB)"));
        ASSERT_TRUE(exec_batch(*db, std::string("BEGIN IMMEDIATE; ") + c.fill + "; COMMIT"));
        Connection copy = left_by_a_kill(dir.path(), copy_dir.path());
        EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM t"), c.rows);
        EXPECT_EQ(count(copy, "SELECT SUM(length(x)) FROM t"), c.bytes);
    }
}

TEST(DatabaseOpen, NamesAreNeverReadAsUris) {
    // SQLite here is built to read "file:" names as URIs; a chosen name must stay a plain file.
    testing::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto db = open("file:evil.db?mode=memory");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(migrate(*db));
    EXPECT_TRUE(std::filesystem::exists(dir / "file:evil.db?mode=memory"));
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.db"));
}

TEST(DatabaseOpen, FailuresAreInternalDatabaseErrors) {
    testing::TempDir dir;
    auto nul = open(std::filesystem::path(std::string("vault\0.db", 9)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code(), ErrorCode::Internal);
    EXPECT_EQ(nul.error().detail(), "database: path contains a NUL byte");

    auto missing_dir = open(dir / "no-such-dir" / "vault.db");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code(), ErrorCode::Internal);
    EXPECT_EQ(missing_dir.error().detail().rfind("database: ", 0), 0u);
}

TEST(DatabaseMigrate, NewDatabaseReachesTheNewestVersionAndSecondCallRunsNothing) {
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(*user_version(*db), 0);
    ASSERT_TRUE(migrate(*db));
    EXPECT_EQ(*user_version(*db), schema_version);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 21);
    EXPECT_TRUE(has_column(*db, "audit_events", "event_mac"));
    EXPECT_TRUE(has_column(*db, "audit_head", "head_mac"));
    EXPECT_TRUE(has_column(*db, "sync_refusals", "refused_at"));
    // A second run would fail on CREATE TABLE if it ran anything.
    ASSERT_TRUE(migrate(*db));
    EXPECT_EQ(*user_version(*db), schema_version);
}

TEST(DatabaseMigrate, VersionOneGainsTheAuditTagAndKeepsItsRows) {
    testing::TempDir dir;
    Connection db = version_one_database(dir / "vault.db");
    ASSERT_FALSE(has_column(db, "audit_events", "event_mac"));
    ASSERT_TRUE(exec_batch(db,
                           "INSERT INTO audit_events (id, vault_id, seq, event_type, severity, summary, "
                           "previous_event_hash, event_hash, created_at) VALUES ('e1', 'v', 1, 'vault_created', "
                           "'info', 'Vault created', 'genesis', 'h', '2026-01-01T00:00:00Z')"));
    ASSERT_TRUE(migrate(db));
    EXPECT_EQ(*user_version(db), schema_version);
    EXPECT_TRUE(has_column(db, "audit_events", "event_mac"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit_events WHERE id = 'e1' AND event_mac IS NULL"), 1);
}

TEST(DatabaseMigrate, VersionFourLosesTheIndexesItsUniqueConstraintsRepeatAndKeepsItsRows) {
    testing::TempDir dir;
    Connection db = database_at(dir / "vault.db", 4);
    const auto indexes = [&] {
        return count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                         "('idx_revisions_record', 'idx_audit_vault_time')");
    };
    ASSERT_EQ(indexes(), 2);
    ASSERT_TRUE(exec_batch(db,
                           "INSERT INTO records (id, vault_id, record_type, title_enc, created_at, updated_at, "
                           "wrapped_content_key) VALUES ('r', 'v', 'login', x'00', 't', 't', x'00');"
                           "INSERT INTO record_revisions (id, record_id, revision_number, snapshot_enc, created_at, "
                           "change_type, revision_hash) VALUES ('rv1', 'r', 1, x'00', 't', 'create', 'h1'), "
                           "('rv2', 'r', 2, x'00', 't', 'update', 'h2');"
                           "INSERT INTO audit_events (id, vault_id, seq, event_type, severity, summary, "
                           "previous_event_hash, event_hash, created_at) VALUES ('e1', 'v', 1, 'vault_created', "
                           "'info', 'Vault created', 'genesis', 'h', 't')"));
    ASSERT_TRUE(migrate(db));
    EXPECT_EQ(*user_version(db), schema_version);
    EXPECT_EQ(indexes(), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM record_revisions WHERE record_id = 'r'"), 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit_events WHERE vault_id = 'v'"), 1);

    // The reads newest first still walk an index (the unique constraint's), with no sort of their own.
    for (const char* query :
         {"SELECT revision_hash FROM record_revisions WHERE record_id = 'r' ORDER BY revision_number DESC LIMIT 1",
          "SELECT id, revision_number FROM record_revisions WHERE record_id = 'r' ORDER BY revision_number DESC",
          "SELECT seq, event_hash FROM audit_events WHERE vault_id = 'v' ORDER BY seq DESC LIMIT 1",
          "SELECT id, seq FROM audit_events WHERE vault_id = 'v' ORDER BY seq DESC LIMIT 50 OFFSET 0"}) {
        SCOPED_TRACE(query);
        auto plan = Statement::prepare(db, std::string("EXPLAIN QUERY PLAN ") + query);
        ASSERT_TRUE(plan);
        std::string steps;
        for (auto row = plan->step(); row && *row; row = plan->step()) steps += plan->text(3) + "; ";
        EXPECT_NE(steps.find("USING INDEX sqlite_autoindex_"), std::string::npos) << steps;
        EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
    }
}

TEST(DatabaseMigrate, VersionFiveTradesTheRecordIndexesNoQueryReadsForOneOfTheVaultAndKeepsItsRows) {
    testing::TempDir dir;
    Connection db = database_at(dir / "vault.db", 5);
    const auto named = [&](const char* names) {
        return count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (") + names + ")");
    };
    ASSERT_EQ(named("'idx_records_vault_updated', 'idx_records_sync'"), 2);
    ASSERT_TRUE(exec_batch(db,
                           "INSERT INTO records (id, vault_id, record_type, title_enc, created_at, updated_at, "
                           "wrapped_content_key) VALUES ('r1', 'v', 'login', x'00', 't', 't', x'00'), "
                           "('r2', 'v', 'note', x'00', 't', 't', x'00'), ('r3', 'v', 'login', x'00', 't', 't', x'00')"));
    ASSERT_TRUE(migrate(db));
    EXPECT_EQ(*user_version(db), schema_version);
    EXPECT_EQ(named("'idx_records_vault_updated', 'idx_records_sync'"), 0);
    EXPECT_EQ(named("'idx_records_vault'"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM records WHERE vault_id = 'v'"), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM records INDEXED BY idx_records_vault WHERE vault_id = 'v'"), 3);

    // The reads that walked the old indexes for the vault's id read the new one alone.
    for (const char* query : {"SELECT COUNT(*) FROM records WHERE vault_id = 'v'", "SELECT count(*) FROM records",
                              "SELECT min(rowid), max(rowid) FROM records WHERE vault_id = 'v'"}) {
        SCOPED_TRACE(query);
        auto plan = Statement::prepare(db, std::string("EXPLAIN QUERY PLAN ") + query);
        ASSERT_TRUE(plan);
        std::string steps;
        for (auto row = plan->step(); row && *row; row = plan->step()) steps += plan->text(3) + "; ";
        EXPECT_NE(steps.find("COVERING INDEX idx_records_vault"), std::string::npos) << steps;
    }
}

TEST(DatabaseMigrate, FailureInSecondMigrationKeepsTheFirst) {
    testing::TempDir dir;
    Connection db = version_one_database(dir / "vault.db");
    // The column already exists, so the ALTER TABLE of the second migration fails.
    ASSERT_TRUE(exec_batch(db, "ALTER TABLE audit_events ADD COLUMN event_mac TEXT"));
    auto result = migrate(db);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::MigrationFailed);
    EXPECT_EQ(result.error().detail().rfind("0002_audit_mac: ", 0), 0u) << result.error().detail();
    EXPECT_EQ(result.error().to_payload().severity, "critical");
    EXPECT_EQ(*user_version(db), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 19);
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 1);  // nothing left open
}

TEST(DatabaseMigrate, NewerSchemaIsRefusedAndLeftUntouched) {
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec_batch(*db, "CREATE TABLE future (x); PRAGMA user_version = " + std::to_string(schema_version + 1)));
    auto result = migrate(*db);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::MigrationFailed);
    EXPECT_EQ(*user_version(*db), schema_version + 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 1);
}

class MigratedDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open(dir_ / "vault.db");
        ASSERT_TRUE(opened);
        db_ = std::move(*opened);
        ASSERT_TRUE(migrate(db_));
    }
    VaultResult<void> run(const std::string& sql) {
        auto stmt = Statement::prepare(db_, sql);
        if (!stmt) return tl::unexpected(stmt.error());
        return stmt->run();
    }
    std::int64_t count(const std::string& sql) { return database::count(db_, sql); }

    testing::TempDir dir_;
    Connection db_;
};

constexpr const char* kRecord =
    "INSERT INTO records (id, vault_id, record_type, folder_id, title_enc, created_at, updated_at, "
    "wrapped_content_key) VALUES (?1, 'v', 'login', ?2, x'00', 't', 't', x'00')";

TEST_F(MigratedDatabase, ForeignKeysAndCascades) {
    ASSERT_TRUE(run("INSERT INTO folders (id, vault_id, name_enc, created_at, updated_at) VALUES "
                    "('f1', 'v', x'00', 't', 't'), ('f2', 'v', x'00', 't', 't')"));
    ASSERT_TRUE(run("UPDATE folders SET parent_folder_id = 'f1' WHERE id = 'f2'"));

    auto insert = Statement::prepare(db_, kRecord);
    ASSERT_TRUE(insert);
    insert->bind_text(1, "r0").bind_text(2, "nowhere");
    auto dangling = insert->run();
    ASSERT_FALSE(dangling);  // a folder that does not exist
    EXPECT_EQ(dangling.error().code(), ErrorCode::Internal);
    EXPECT_EQ(dangling.error().detail(), "database: FOREIGN KEY constraint failed");
    insert->reset();
    insert->bind_text(1, "r1").bind_null(2);
    ASSERT_TRUE(insert->run());
    insert->reset();
    insert->bind_text(1, "r2").bind_text(2, "f1");
    ASSERT_TRUE(insert->run());

    ASSERT_TRUE(run("INSERT INTO tags (id, vault_id, name_enc, created_at, updated_at) VALUES ('t1', 'v', x'00', "
                    "'t', 't')"));
    ASSERT_TRUE(run("INSERT INTO record_tags VALUES ('r2', 't1')"));
    ASSERT_TRUE(run("INSERT INTO record_fields (id, record_id, field_type, value_enc, created_at, updated_at) "
                    "VALUES ('fd', 'r2', 'password', x'00', 't', 't')"));
    ASSERT_TRUE(run("INSERT INTO attachments (id, record_id, display_name_enc, size_bytes, cipher_hash, meta_enc, "
                    "blob_ref, wrapped_key, created_at, updated_at) VALUES ('a', 'r2', x'00', 1, 'h', x'00', "
                    "'b', x'00', 't', 't')"));
    ASSERT_TRUE(run("INSERT INTO record_revisions (id, record_id, revision_number, snapshot_enc, created_at, "
                    "change_type, revision_hash) VALUES ('rv', 'r2', 1, x'00', 't', 'create', 'h')"));

    // Deleting a folder empties the records' folder and lifts its children to the top.
    ASSERT_TRUE(run("DELETE FROM folders WHERE id = 'f1'"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE id = 'r2' AND folder_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'f2' AND parent_folder_id IS NULL"), 1);

    ASSERT_TRUE(run("DELETE FROM records WHERE id = 'r2'"));
    for (const char* table : {"record_fields", "record_tags", "attachments", "record_revisions"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(MigratedDatabase, UniqueConstraintsAndDefaults) {
    for (const char* twice :
         {"INSERT INTO audit_events (id, vault_id, seq, event_type, severity, summary, previous_event_hash, "
          "event_hash, created_at) VALUES ('e1', 'v', 1, 'x', 'info', 's', 'g', 'h', 't'), "
          "('e2', 'v', 1, 'x', 'info', 's', 'g', 'h', 't')",
          "INSERT INTO sync_items (id, vault_id, object_type, object_id) VALUES ('s1', 'v', 'record', 'r'), "
          "('s2', 'v', 'record', 'r')"}) {
        auto r = run(twice);
        ASSERT_FALSE(r) << twice;
        EXPECT_EQ(r.error().detail().rfind("database: UNIQUE constraint failed", 0), 0u) << r.error().detail();
    }
    ASSERT_TRUE(run("INSERT INTO records (id, vault_id, record_type, title_enc, created_at, updated_at, "
                    "wrapped_content_key) VALUES ('r', 'v', 'login', x'00', 't', 't', x'00')"));
    const char* revision = "INSERT INTO record_revisions (id, record_id, revision_number, snapshot_enc, "
                           "created_at, change_type, revision_hash) VALUES (?1, 'r', 1, x'00', 't', 'c', 'h')";
    auto first = Statement::prepare(db_, revision);
    ASSERT_TRUE(first->bind_text(1, "rv1").run());
    first->reset();
    EXPECT_FALSE(first->bind_text(1, "rv2").run());

    ASSERT_TRUE(run("INSERT INTO vault_meta (id, schema_version, created_at, updated_at) VALUES ('v', 1, 't', 't')"));
    auto meta = Statement::prepare(db_,
                                   "SELECT lock_timeout_seconds, clipboard_clear_seconds, key_rotation_status, "
                                   "settings_json FROM vault_meta");
    ASSERT_TRUE(meta->step().value());
    EXPECT_EQ(meta->int64(0), 300);
    EXPECT_EQ(meta->int64(1), 30);
    EXPECT_EQ(meta->text(2), "idle");
    EXPECT_EQ(meta->text(3), "{}");
}

TEST_F(MigratedDatabase, TransactionRollsBackWhenAbandoned) {
    const char* insert = "INSERT INTO tags (id, vault_id, name_enc, created_at, updated_at) VALUES (?1, 'v', ?2, 't', 't')";
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        auto stmt = Statement::prepare(db_, insert);
        ASSERT_TRUE(stmt->bind_text(1, "dropped").bind_blob(2, Bytes{}).run());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 0);
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        auto stmt = Statement::prepare(db_, insert);
        ASSERT_TRUE(stmt->bind_text(1, "kept").bind_blob(2, Bytes{}).run());
        ASSERT_TRUE(tx->commit());
    }
    // A bound value is data, never SQL; an empty blob is stored as a blob, not NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id = 'kept' AND typeof(name_enc) = 'blob'"), 1);
    EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
}

// A nested transaction rolls back its own writes alone, as often as it is opened on the same
// connection (its statements are compiled once and reused), and the enclosing one decides for all.
TEST_F(MigratedDatabase, NestedTransactionsRollBackAloneAndTheOuterOneDecides) {
    const char* insert = "INSERT INTO tags (id, vault_id, name_enc, created_at, updated_at) VALUES (?1, 'v', x'00', 't', 't')";
    for (const bool outer_commits : {true, false}) {
        SCOPED_TRACE(outer_commits);
        ASSERT_TRUE(run("DELETE FROM tags"));
        auto outer = Transaction::begin(db_);
        ASSERT_TRUE(outer);
        for (int i = 0; i < 6; ++i) {
            auto inner = Transaction::begin(db_);
            ASSERT_TRUE(inner);
            auto stmt = Statement::prepare(db_, insert);
            ASSERT_TRUE(stmt->bind_text(1, "t" + std::to_string(i)).run());
            if (i % 2 == 0) {
                ASSERT_TRUE(inner->commit());
            } else if (i == 3) {
                inner->rollback();
            }  // otherwise abandoned
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id IN ('t0', 't2', 't4')"), 3);
        if (outer_commits) ASSERT_TRUE(outer->commit());
        else outer->rollback();
        EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), outer_commits ? 3 : 0);
    }
}

// The log as the writing connection leaves it after each commit, before any close or fold into the
// file, is whole: a copy of the file and its log, opened elsewhere (so that SQLite rebuilds its
// view from the log's frames and checksums alone), holds every committed row. Rows of one page,
// of many (overflow pages), many rows to a commit, and the log started over after a fold.
TEST(DatabaseLog, EveryCommittedFrameIsInTheLogBeforeAnyClose) {
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(exec_batch(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
    std::int64_t rows = 0, bytes = 0;
    const auto commit_rows = [&](int n, std::size_t size) {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx);
        for (int i = 0; i < n; ++i) {
            auto insert = Statement::prepare(*db, "INSERT INTO t (body) VALUES (?1)");
            ASSERT_TRUE(insert->bind_blob(1, Bytes(size, static_cast<std::uint8_t>(rows))).run());
            ++rows;
            bytes += static_cast<std::int64_t>(size);
        }
        ASSERT_TRUE(tx->commit());
    };
    const auto check_copy = [&](const std::string& name) {
        SCOPED_TRACE(name);
        const auto copy = dir / name;
        std::filesystem::create_directory(copy);
        std::filesystem::copy_file(dir / "vault.db", copy / "vault.db");
        std::filesystem::copy_file(dir / "vault.db-wal", copy / "vault.db-wal");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2((copy / "vault.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        Connection other(raw);
        EXPECT_EQ(count(other, "SELECT COUNT(*) FROM t"), rows);
        EXPECT_EQ(count(other, "SELECT COALESCE(SUM(length(body)), 0) FROM t"), bytes);
        EXPECT_EQ(pragma_text(other, "integrity_check"), "ok");
    };
    for (int k = 0; k < 20; ++k) commit_rows(1, 100);
    commit_rows(3, 40'000);
    commit_rows(500, 300);
    check_copy("first");
    checkpoint(*db);
    for (int k = 0; k < 5; ++k) commit_rows(2, 5'000);
    check_copy("after_fold");
}

// A commit past the log's bound is flushed to the log but not copied into the file while the fold
// is held off; the first commit after that copies it.
TEST(DatabaseLog, AFoldHeldOffWaitsForTheNextCommitAndLosesNothing) {
    testing::TempDir dir, copy_dir;
    const auto path = dir / "vault.db";
    auto db = open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec_batch(*db, "CREATE TABLE t (x BLOB)"));
    const std::int64_t bytes = (static_cast<std::int64_t>(wal_checkpoint_pages) + 1024) * 4096;
    {
        const FoldAfterwards later(*db);
        auto insert = Statement::prepare(*db, "INSERT INTO t (x) VALUES (zeroblob(?1))");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind_int(1, bytes).run());
        EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
        EXPECT_GT(std::filesystem::file_size(dir / "vault.db-wal"), static_cast<std::uintmax_t>(bytes));
    }
    Connection copy = left_by_a_kill(dir.path(), copy_dir.path());
    EXPECT_EQ(count(copy, "SELECT SUM(length(x)) FROM t"), bytes);
    ASSERT_TRUE(exec_batch(*db, "INSERT INTO t (x) VALUES (1)"));
    EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(bytes));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 2);
}

// A wider cache lasts as long as its holder.
TEST(DatabaseCache, AWiderCacheIsSetBackWhenDropped) {
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db);
    const std::string before = pragma_text(*db, "cache_size");
    {
        const auto wider = WiderCache::widen(*db, 65'536);
        EXPECT_EQ(pragma_text(*db, "cache_size"), "-65536");
    }
    EXPECT_EQ(pragma_text(*db, "cache_size"), before);
}

// Statements are compiled once per connection and text, kept only while nobody holds them, come
// back with no binding left over, and follow the schema.
TEST(StatementCache, ReusesCompiledStatementsSafely) {
    testing::TempDir dir;
    auto opened = open(dir / "vault.db");
    ASSERT_TRUE(opened);
    Connection& db = *opened;
    ASSERT_TRUE(exec_batch(db, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    const std::string select = "SELECT count(*) FROM t WHERE a >= ?1";
    const std::size_t before = db.cached_statements();
    {
        auto first = Statement::prepare(db, select);
        ASSERT_TRUE(first);
        first->bind_int(1, 2);
        ASSERT_TRUE(first->step().value());
        EXPECT_EQ(first->int64(0), 2);
        // The same text while the first is still held (and mid-read) is a statement of its own.
        auto second = Statement::prepare(db, select);
        ASSERT_TRUE(second);
        second->bind_int(1, 3);
        ASSERT_TRUE(second->step().value());
        EXPECT_EQ(second->int64(0), 1);
        EXPECT_EQ(first->int64(0), 2);
    }
    EXPECT_EQ(db.cached_statements(), before + 2);
    {
        // Kept statements come back reset and unbound: ?1 is NULL, so nothing compares.
        auto again = Statement::prepare(db, select);
        ASSERT_TRUE(again->step().value());
        EXPECT_EQ(again->int64(0), 0);
    }
    EXPECT_EQ(db.cached_statements(), before + 2) << "no new compilation for a kept text";
    // A kept read holds no snapshot: another connection's write does not wait for it, and is seen.
    auto other = open(dir / "vault.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(exec_batch(*other, "INSERT INTO t VALUES (4)"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 4);
    EXPECT_EQ(other->cached_statements(), 0u) << "each connection keeps its own";

    // After the schema changes, a kept statement is compiled again by SQLite.
    const std::string star = "SELECT * FROM t";
    EXPECT_EQ(Statement::prepare(db, star)->column_count(), 1);
    ASSERT_TRUE(exec_batch(*other, "ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"));
    auto wide = Statement::prepare(db, star);
    ASSERT_TRUE(wide->step().value());
    EXPECT_EQ(wide->column_count(), 2);
    EXPECT_EQ(wide->text(1), "x");

    // Many texts: the cache stays bounded, every statement still works.
    for (int k = 0; k < 200; ++k) EXPECT_EQ(count(db, "SELECT " + std::to_string(k)), k);
    EXPECT_LE(db.cached_statements(), 64u);

    // A statement may outlive its connection; it is finalized on its own (the sanitizer build
    // sees the connection freed with it).
    auto held = Statement::prepare(db, select);
    ASSERT_TRUE(held);
    { Connection gone = std::move(db); }
    EXPECT_FALSE(db);
}

}  // namespace
}  // namespace qf::database
