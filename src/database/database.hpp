// The vault database: opening a connection with the settings every module relies on, bringing its
// schema up to date, and a thin layer of statements (bound parameters only) and transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qf::errors {

// "STORAGE_FULL" for a full disk; otherwise "INTERNAL" with "database: " and SQLite's text: the
// connection's message when a connection is given, otherwise the text of the result code.
VaultError from_sqlite(sqlite3* db, int result_code);
// "INTERNAL" with "database: " and a text of the database wrapper's own.
VaultError from_database_text(std::string_view text);

}  // namespace qf::errors

namespace qf::database {

// The schema version this program writes and knows.
inline constexpr std::int64_t schema_version = 6;

// The compiled statements a connection keeps for reuse (see Statement::prepare).
struct StatementCache;

// One SQLite connection, closed when dropped. Opened without SQLite's own mutex: one thread at a
// time (the owner's lock guards it), which covers its statement cache too.
class Connection {
public:
    Connection() noexcept = default;
    explicit Connection(sqlite3* db);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    sqlite3* handle() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    // How many compiled statements the connection keeps ready (for tests).
    std::size_t cached_statements() const noexcept;

private:
    friend class Statement;
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

// Opens (creating if missing) the database file read-write, with extended result codes, a busy
// timeout of 5000 ms and journal_mode WAL, foreign_keys ON, synchronous FULL, temp_store MEMORY,
// secure_delete ON. The path is made absolute and handed to SQLite as a plain file name, never
// read as a URI. A commit appends to the log and flushes it, so that an answered write is on the
// disk; the log is folded into the file by checkpoint() (when idle, at lock) and on close, and by a
// commit only once the log has grown past wal_checkpoint_pages, so that it stays bounded during a
// long burst of writes.
VaultResult<Connection> open(const std::filesystem::path& path);

// The log size (pages) past which a commit folds it into the file itself.
inline constexpr int wal_checkpoint_pages = 8192;

// Opens the database file read-only, for extra readers beside a connection made by open() (the
// log lets them read while it writes). Same settings that matter to a reader.
VaultResult<Connection> open_reader(const std::filesystem::path& path);

// Folds what the log holds into the database file and empties the log file, without waiting for
// readers or writers: when another connection is reading or writing, it folds what it can and
// leaves the log as it is. A failure changes nothing and is ignored: the next one retries.
void checkpoint(Connection& db) noexcept;

// Folds the whole log into the database file and flushes it, and says when that failed (closing
// the connection folds it too, but reports nothing).
VaultResult<void> fold_log_and_flush(Connection& db);

// For a new database that any failure throws away whole: while it fills, no log file beside it and
// no flushes, a larger page cache, and none of the indexes that only speed up reading (those made
// by CREATE INDEX without UNIQUE: they can refuse no row). end_bulk_fill makes those again from
// their stored text, each by one sort of the filled table rather than a seek per row, so the schema
// ends as the migrations left it; then it brings back the log mode every vault uses, read back (a
// switch SQLite cannot make answers the old mode). Keys and UNIQUE constraints stay in place
// throughout and meet each row as it is written.
struct BulkFill {
    std::vector<std::string> deferred_indexes;  // their CREATE INDEX text, in schema order
    std::int64_t cache_size = -2000;            // the connection's own, as SQLite keeps it
};
// The page cache while a bulk fill runs (KiB).
inline constexpr std::int64_t bulk_fill_cache_kib = 16 << 10;
VaultResult<BulkFill> begin_bulk_fill(Connection& db);
VaultResult<void> end_bulk_fill(Connection& db, const BulkFill& fill);

// Applies the migrations not yet applied, each in its own transaction. A database written by a
// newer schema than this program knows is refused ("MIGRATION_FAILED") and left untouched.
VaultResult<void> migrate(Connection& db);

// The file of the connection's main database; empty for one held in memory.
std::filesystem::path file_name(Connection& db);

// Whether a transaction is open on the connection.
bool in_transaction(Connection& db) noexcept;

// A number that changes whenever another connection has committed to the database since the last
// call on this connection (SQLite's data_version); this connection's own commits leave it.
VaultResult<std::int64_t> data_version(Connection& db);

// Opens a read transaction on the connection: every read from the next one on sees the database as
// it was then, until the connection is closed.
VaultResult<void> begin_read(Connection& db);

// SQLite's user_version header field.
VaultResult<std::int64_t> user_version(Connection& db);

// Runs fixed statements of the program's own text that take no parameters (schema, pragmas).
// Never pass text that holds outside input: values go through Statement's bound parameters.
VaultResult<void> exec_batch(Connection& db, std::string_view sql);

// The connection's page cache raised to `kib` KiB until this is dropped, then set back. For one
// long transaction that changes more pages than the usual cache holds: without it SQLite writes
// changed pages to the log before the commit to make room, reads them back and writes them again.
class WiderCache {
public:
    static WiderCache widen(Connection& db, std::int64_t kib) noexcept;
    WiderCache(const WiderCache&) = delete;
    WiderCache& operator=(const WiderCache&) = delete;
    WiderCache(WiderCache&& other) noexcept : db_(other.db_), before_(other.before_) { other.db_ = nullptr; }
    WiderCache& operator=(WiderCache&&) = delete;
    ~WiderCache();

private:
    WiderCache(sqlite3* db, std::int64_t before) noexcept : db_(db), before_(before) {}
    sqlite3* db_ = nullptr;  // null: nothing to set back
    std::int64_t before_ = 0;
};

// While this lives, a commit leaves the log as it is even when it has grown past
// wal_checkpoint_pages; once it is dropped, the bound holds again. For one large commit (an import)
// whose answer need not wait for the whole log to be copied into the file: the commit is flushed to
// the log before it answers all the same, and the copy waits for checkpoint() when the vault is
// idle, or for the next commit.
class FoldAfterwards {
public:
    explicit FoldAfterwards(Connection& db) noexcept;
    FoldAfterwards(const FoldAfterwards&) = delete;
    FoldAfterwards& operator=(const FoldAfterwards&) = delete;
    ~FoldAfterwards();

private:
    sqlite3* db_ = nullptr;
};

// The storage class SQLite gives a value (not the column's declared type).
enum class StorageClass { Null, Integer, Real, Text, Blob };

// One prepared statement. Binding errors are kept and reported by the next step(); parameters are
// numbered from 1 as in "?1".
//
// prepare() hands out the connection's compiled copy of the same text when it has one that is not
// in use, and compiling the text is done once per connection: a dropped statement is reset, its
// bindings cleared, and kept for the next prepare() of that text (a few dozen texts, the least
// recently used go first). SQLite compiles a kept statement anew by itself after a schema change.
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
    // The same without a copy, for a value that stays alive and unchanged until the statement is
    // next bound, reset or dropped: for the large values of writes made many times over.
    Statement& bind_text_borrowed(int index, std::string_view value);
    Statement& bind_blob_borrowed(int index, ByteView value);

    // true: a row is ready to read; false: the statement is done.
    VaultResult<bool> step();
    // Steps to the end, for statements that return no rows of interest.
    VaultResult<void> run();
    // Steps to the end and answers the first column of every row, as text.
    VaultResult<std::vector<std::string>> first_column_texts();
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
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> home, std::size_t slot) noexcept
        : db_(db), stmt_(stmt), home_(std::move(home)), slot_(slot) {}
    void note(int rc) noexcept;
    // Back to the connection's cache when it came from there and the connection is open, else finalized.
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<StatementCache> home_;
    std::size_t slot_ = 0;
    int bind_error_ = 0;
};

// A transaction begun with "BEGIN IMMEDIATE" (the write lock taken at once, waiting up to the busy
// timeout); "COMMIT" on commit(), "ROLLBACK" when dropped without a commit. Begun while another is
// open, it is a savepoint inside that one: its commit releases the savepoint and its rollback
// undoes only its own writes.
class Transaction {
public:
    static VaultResult<Transaction> begin(Connection& db);

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : conn_(other.conn_), db_(other.db_), nested_(other.nested_) {
        other.db_ = nullptr;
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    VaultResult<void> commit();
    // Rolls back now; a failure of the rollback itself is ignored.
    void rollback() noexcept;

private:
    Transaction(Connection& conn, bool nested) noexcept : conn_(&conn), db_(conn.handle()), nested_(nested) {}
    Connection* conn_ = nullptr;  // whose compiled statements a nested transaction reuses
    sqlite3* db_ = nullptr;
    bool nested_ = false;
};

}  // namespace qf::database
