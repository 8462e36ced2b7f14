// The vault database: opening a connection with the settings every module relies on, bringing its
// schema up to date, and a thin layer of statements (bound parameters only) and transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qf::errors {

// "INTERNAL" with "database: " and SQLite's text: the connection's message when a connection is
// given, otherwise the text of the result code.
VaultError from_sqlite(sqlite3* db, int result_code);
// "INTERNAL" with "database: " and a text of the database wrapper's own.
VaultError from_database_text(std::string_view text);

}  // namespace qf::errors

namespace qf::database {

// The schema version this program writes and knows.
inline constexpr std::int64_t schema_version = 2;

// One SQLite connection, closed when dropped. Opened without SQLite's own mutex: one thread at a
// time (the owner's lock guards it).
class Connection {
public:
    Connection() noexcept = default;
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    sqlite3* handle() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;

private:
    sqlite3* db_ = nullptr;
};

// Opens (creating if missing) the database file read-write, with extended result codes, a busy
// timeout of 5000 ms and journal_mode WAL, foreign_keys ON, synchronous NORMAL, temp_store MEMORY,
// secure_delete ON. The path is made absolute and handed to SQLite as a plain file name, never
// read as a URI.
VaultResult<Connection> open(const std::filesystem::path& path);

// Applies the migrations not yet applied, each in its own transaction. A database written by a
// newer schema than this program knows is refused ("MIGRATION_FAILED") and left untouched.
VaultResult<void> migrate(Connection& db);

// SQLite's user_version header field.
VaultResult<std::int64_t> user_version(Connection& db);

// Runs fixed statements of the program's own text that take no parameters (schema, pragmas).
// Never pass text that holds outside input: values go through Statement's bound parameters.
VaultResult<void> exec_batch(Connection& db, std::string_view sql);

// The storage class SQLite gives a value (not the column's declared type).
enum class StorageClass { Null, Integer, Real, Text, Blob };

// One prepared statement. Binding errors are kept and reported by the next step(); parameters are
// numbered from 1 as in "?1".
class Statement {
public:
    static VaultResult<Statement> prepare(Connection& db, std::string_view sql);

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    Statement& bind_null(int index);
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_real(int index, double value);
    Statement& bind_text(int index, std::string_view value);
    Statement& bind_opt_text(int index, const std::optional<std::string>& value);
    Statement& bind_blob(int index, ByteView value);
    Statement& bind_opt_blob(int index, const std::optional<Bytes>& value);

    // true: a row is ready to read; false: the statement is done.
    VaultResult<bool> step();
    // Steps to the end, for statements that return no rows of interest.
    VaultResult<void> run();
    // Makes the statement ready to run again with new bindings (statements used in loops).
    void reset() noexcept;

    int column_count() const noexcept;
    // The name of a result column as SQLite reports it ("SELECT *" gives the table's names).
    std::string column_name(int column) const;
    StorageClass storage_class(int column) const noexcept;
    bool is_null(int column) const noexcept;
    std::int64_t int64(int column) const noexcept;
    double real(int column) const noexcept;
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    Bytes blob(int column) const;
    std::optional<Bytes> opt_blob(int column) const;
    // The column's bytes in place, without a copy: valid until the next step or reset.
    std::string_view text_view(int column) const;
    ByteView blob_view(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    void note(int rc) noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = 0;
};

// A transaction begun with "BEGIN DEFERRED"; "COMMIT" on commit(), "ROLLBACK" when dropped
// without a commit.
class Transaction {
public:
    static VaultResult<Transaction> begin(Connection& db);

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    VaultResult<void> commit();
    // Rolls back now; a failure of the rollback itself is ignored.
    void rollback() noexcept;

private:
    explicit Transaction(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace qf::database
