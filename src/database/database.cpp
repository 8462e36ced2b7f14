#include "src/database/database.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/database/schema.hpp"

namespace qf::errors {

VaultError from_sqlite(sqlite3* db, int result_code) {
    // A full disk is the user's to mend, not a fault of the program.
    if ((result_code & 0xff) == SQLITE_FULL) return VaultError(ErrorCode::StorageFull);
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result_code);
    return from_database_text(text != nullptr ? text : "unknown error");
}

VaultError from_database_text(std::string_view text) {
    std::string detail = "database: ";
    detail.append(text);
    return VaultError::internal(std::move(detail));
}

}  // namespace qf::errors

namespace qf::database {

// A few dozen compiled statements by their text. Entries never move (the vector is made at its
// full size), so a statement handed out names its entry by index.
struct StatementCache {
    static constexpr std::size_t capacity = 48;
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
        std::uint64_t used = 0;
    };
    sqlite3* db = nullptr;  // none once the connection is closed
    std::vector<Entry> entries;
    std::uint64_t clock = 0;

    explicit StatementCache(sqlite3* handle) : db(handle) { entries.reserve(capacity); }

    // An idle compiled statement of this text, marked busy, or none.
    std::optional<std::size_t> take(std::string_view sql) noexcept {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            Entry& e = entries[k];
            if (!e.busy && e.sql == sql) {
                e.busy = true;
                e.used = ++clock;
                return k;
            }
        }
        return std::nullopt;
    }

    // Keeps a freshly compiled statement (marked busy), in a free place or that of the least
    // recently used idle one; none when every place is busy (the caller then owns it alone).
    std::optional<std::size_t> keep(std::string_view sql, sqlite3_stmt* stmt) {
        std::size_t k = entries.size();
        if (entries.size() < capacity) {
            entries.emplace_back();
        } else {
            for (std::size_t j = 0; j < entries.size(); ++j) {
                if (!entries[j].busy && (k == entries.size() || entries[j].used < entries[k].used)) k = j;
            }
            if (k == entries.size()) return std::nullopt;
            sqlite3_finalize(entries[k].stmt);
        }
        Entry& e = entries[k];
        e.sql.assign(sql);
        e.stmt = stmt;
        e.busy = true;
        e.used = ++clock;
        return k;
    }

    void give_back(std::size_t k) noexcept {
        sqlite3_reset(entries[k].stmt);
        sqlite3_clear_bindings(entries[k].stmt);
        entries[k].busy = false;
    }

    // The connection is closing: idle statements are finalized now, busy ones when released.
    void close() noexcept {
        for (Entry& e : entries) {
            if (!e.busy) sqlite3_finalize(e.stmt);
            e.stmt = nullptr;
        }
        db = nullptr;
    }
};

namespace {

constexpr int busy_timeout_ms = 5000;

struct ExecFailure {
    int rc;
    std::string text;
};

// Runs a batch and returns SQLite's result code and error text, or none on success.
std::optional<ExecFailure> exec_raw(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return std::nullopt;
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return ExecFailure{rc, std::move(text)};
}

VaultError from_exec(const ExecFailure& failure) {
    if ((failure.rc & 0xff) == SQLITE_FULL) return VaultError(ErrorCode::StorageFull);
    return errors::from_database_text(failure.text);
}

void rollback_quietly(sqlite3* db) {
    // Only when a transaction is still open; a failed rollback changes nothing about the error.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

VaultResult<void> run_migration(sqlite3* db, const Migration& m) {
    if (auto err = exec_raw(db, "BEGIN DEFERRED")) return tl::unexpected(from_exec(*err));
    if (auto err = exec_raw(db, std::string(m.sql))) {
        rollback_quietly(db);
        return tl::unexpected(VaultError(ErrorCode::MigrationFailed, std::string(m.name) + ": " + err->text));
    }
    // The version is the program's own constant, not outside input.
    if (auto err = exec_raw(db, "PRAGMA user_version = " + std::to_string(m.version))) {
        rollback_quietly(db);
        return tl::unexpected(from_exec(*err));
    }
    if (auto err = exec_raw(db, "COMMIT")) {
        rollback_quietly(db);
        return tl::unexpected(VaultError(ErrorCode::MigrationFailed, std::string(m.name) + " commit: " + err->text));
    }
    return {};
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db) {
    if (db_ != nullptr) cache_ = std::make_shared<StatementCache>(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (cache_) cache_->close();
    cache_.reset();
    // A statement still held elsewhere keeps the connection until it is finalized (close_v2).
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::int64_t Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

std::size_t Connection::cached_statements() const noexcept {
    if (!cache_) return 0;
    std::size_t n = 0;
    for (const auto& e : cache_->entries) n += e.stmt != nullptr ? 1 : 0;
    return n;
}

namespace {

// The start-up both kinds of connection share: the path made absolute, so that it starts with "/"
// and SQLite (built with URI names on by default) never reads a user's choice of name such as
// "file:..." as a URI with options; then extended result codes, the busy timeout and temp_store.
VaultResult<Connection> open_with(const std::filesystem::path& path, int flags) {
    const std::string& raw = path.native();
    if (raw.find('\0') != std::string::npos) {
        return tl::unexpected(errors::from_database_text("path contains a NUL byte"));
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return tl::unexpected(errors::from_io(ec));

    sqlite3* raw_db = nullptr;
    const int rc = sqlite3_open_v2(absolute.c_str(), &raw_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw_db);  // closes a half-opened connection on every failure below
    if (rc != SQLITE_OK) return tl::unexpected(errors::from_sqlite(raw_db, rc));
    sqlite3_extended_result_codes(raw_db, 1);
    sqlite3_busy_timeout(raw_db, busy_timeout_ms);
    if (auto err = exec_raw(raw_db, "PRAGMA temp_store='MEMORY'")) return tl::unexpected(from_exec(*err));
    return db;
}

}  // namespace

VaultResult<Connection> open(const std::filesystem::path& path) {
    auto db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return db;
    sqlite3* raw_db = db->handle();
    for (const char* pragma : {"PRAGMA journal_mode='WAL'", "PRAGMA foreign_keys='ON'",
                               "PRAGMA synchronous='FULL'", "PRAGMA secure_delete='ON'"}) {
        if (auto err = exec_raw(raw_db, pragma)) return tl::unexpected(from_exec(*err));
    }
    // A commit appends to the log and flushes it (synchronous FULL: an answered write survives a
    // power cut); folding the log into the file waits for checkpoint() or a log grown past the bound.
    sqlite3_wal_autocheckpoint(raw_db, wal_checkpoint_pages);
    // A burst of small commits reuses the log file in place: cutting it back after each fold and
    // growing it again (pages and blocks freed, then allocated anew) cost more than the writes
    // themselves. So once folded in, the log is cut back only to a little more than
    // wal_checkpoint_pages frames of 4 KiB pages (after one longer transaction), and emptied by
    // checkpoint() when the vault is idle, rather than kept for as long as the vault is open.
    constexpr std::int64_t kept_log_bytes = 40 << 20;
    if (auto err = exec_raw(raw_db, "PRAGMA journal_size_limit=" + std::to_string(kept_log_bytes)))
        return tl::unexpected(from_exec(*err));
    return db;
}

VaultResult<Connection> open_reader(const std::filesystem::path& path) {
    return open_with(path, SQLITE_OPEN_READONLY);
}

void checkpoint(Connection& db) noexcept {
    if (!db) return;
    // With no busy wait, a fold that would have to wait for another connection's reader or writer
    // does what it can without it, as a passive one; otherwise it also empties the log file.
    sqlite3_busy_timeout(db.handle(), 0);
    (void)sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db.handle(), busy_timeout_ms);
}

VaultResult<void> fold_log_and_flush(Connection& db) {
    int busy = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &busy, nullptr);
    if (rc != SQLITE_OK) return tl::unexpected(errors::from_sqlite(db.handle(), rc));
    if (busy != 0) return tl::unexpected(VaultError::internal("the log could not be folded into the database"));
    return {};
}

VaultResult<BulkFill> begin_bulk_fill(Connection& db) {
    BulkFill fill;
    {
        auto cache = Statement::prepare(db, "PRAGMA cache_size");
        if (!cache) return tl::unexpected(cache.error());
        auto row = cache->step();
        if (!row) return tl::unexpected(row.error());
        if (*row) fill.cache_size = cache->int64(0);
    }
    if (auto bulk = exec_batch(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=" +
                                       std::to_string(-bulk_fill_cache_kib));
        !bulk)
        return tl::unexpected(bulk.error());
    std::vector<std::string> names;
    {
        auto listed = Statement::prepare(
            db,
            "SELECT s.name, s.sql FROM sqlite_schema AS t, pragma_index_list(t.name) AS i"
            " JOIN sqlite_schema AS s ON s.type = 'index' AND s.name = i.name"
            " WHERE t.type = 'table' AND i.origin = 'c' AND i.\"unique\" = 0 AND s.sql IS NOT NULL ORDER BY s.rowid");
        if (!listed) return tl::unexpected(listed.error());
        for (;;) {
            auto row = listed->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            names.push_back(listed->text(0));
            fill.deferred_indexes.push_back(listed->text(1));
        }
    }
    // The names are the schema's own, read back from it just now.
    for (const std::string& name : names)
        if (auto dropped = exec_batch(db, "DROP INDEX \"" + name + "\""); !dropped)
            return tl::unexpected(dropped.error());
    return fill;
}

VaultResult<void> end_bulk_fill(Connection& db, const BulkFill& fill) {
    // The filled pages are all written: letting them go first keeps the sorts' memory beside a
    // small cache rather than a full one.
    if (auto usual = exec_batch(db, "PRAGMA cache_size=" + std::to_string(fill.cache_size)); !usual) return usual;
    for (const std::string& index : fill.deferred_indexes)
        if (auto made = exec_batch(db, index); !made) return made;
    if (auto full = exec_batch(db, "PRAGMA synchronous=FULL"); !full) return full;
    auto mode = Statement::prepare(db, "PRAGMA journal_mode=WAL");
    if (!mode) return tl::unexpected(mode.error());
    auto row = mode->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row || mode->text(0) != "wal") return tl::unexpected(VaultError::internal("the log could not be set up"));
    return {};
}

std::filesystem::path file_name(Connection& db) {
    const char* name = db ? sqlite3_db_filename(db.handle(), "main") : nullptr;
    return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

bool in_transaction(Connection& db) noexcept { return sqlite3_get_autocommit(db.handle()) == 0; }

namespace {

// The integer answer of a pragma of the program's own text (no parameters).
VaultResult<std::int64_t> pragma_integer(Connection& db, std::string_view name) {
    auto stmt = Statement::prepare(db, "PRAGMA " + std::string(name));
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return tl::unexpected(errors::from_database_text(std::string(name) + " returned no row"));
    return stmt->int64(0);
}

}  // namespace

VaultResult<std::int64_t> data_version(Connection& db) { return pragma_integer(db, "data_version"); }

VaultResult<void> begin_read(Connection& db) { return exec_batch(db, "BEGIN DEFERRED"); }

VaultResult<std::int64_t> user_version(Connection& db) { return pragma_integer(db, "user_version"); }

VaultResult<void> migrate(Connection& db) {
    auto version = user_version(db);
    if (!version) return tl::unexpected(std::move(version.error()));
    if (*version > schema_version) {
        // Writing to a schema we do not know could damage it; refuse instead.
        return tl::unexpected(VaultError(ErrorCode::MigrationFailed,
                                         "database schema version " + std::to_string(*version) +
                                             " is newer than this program supports (" +
                                             std::to_string(schema_version) + ")"));
    }
    for (const Migration& m : migrations()) {
        if (m.version <= *version) continue;
        if (auto done = run_migration(db.handle(), m); !done) return done;
    }
    return {};
}

VaultResult<void> exec_batch(Connection& db, std::string_view sql) {
    if (auto err = exec_raw(db.handle(), std::string(sql))) return tl::unexpected(from_exec(*err));
    return {};
}

VaultResult<Statement> Statement::prepare(Connection& db, std::string_view sql) {
    StatementCache* cache = db.cache_.get();
    if (cache != nullptr) {
        if (auto k = cache->take(sql)) return Statement(db.handle(), cache->entries[*k].stmt, db.cache_, *k);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(errors::from_sqlite(db.handle(), rc));
    }
    if (stmt == nullptr) return tl::unexpected(errors::from_database_text("empty statement"));
    if (cache != nullptr) {
        if (auto k = cache->keep(sql, stmt)) return Statement(db.handle(), stmt, db.cache_, *k);
    }
    return Statement(db.handle(), stmt, nullptr, 0);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      home_(std::move(other.home_)),
      slot_(other.slot_),
      bind_error_(other.bind_error_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        home_ = std::move(other.home_);
        slot_ = other.slot_;
        bind_error_ = other.bind_error_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    if (home_ && home_->db != nullptr) {
        home_->give_back(slot_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    home_.reset();
}

void Statement::note(int rc) noexcept {
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind_null(int index) {
    note(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    note(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_real(int index, double value) {
    note(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
    note(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_blob(int index, ByteView value) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    note(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_opt_blob(int index, const std::optional<Bytes>& value) {
    return value ? bind_blob(index, ByteView(*value)) : bind_null(index);
}

Statement& Statement::bind_text_borrowed(int index, std::string_view value) {
    note(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob_borrowed(int index, ByteView value) {
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    note(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC));
    return *this;
}

VaultResult<bool> Statement::step() {
    if (bind_error_ != 0) return tl::unexpected(errors::from_sqlite(db_, bind_error_));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(errors::from_sqlite(db_, rc));
}

VaultResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

VaultResult<std::vector<std::string>> Statement::first_column_texts() {
    std::vector<std::string> out;
    for (;;) {
        auto row = step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) return out;
        out.push_back(text(0));
    }
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const noexcept { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? std::string(name) : std::string();
}

StorageClass Statement::storage_class(int column) const noexcept {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return StorageClass::Integer;
        case SQLITE_FLOAT:
            return StorageClass::Real;
        case SQLITE_TEXT:
            return StorageClass::Text;
        case SQLITE_BLOB:
            return StorageClass::Blob;
        default:
            return StorageClass::Null;
    }
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::text_view(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

ByteView Statement::blob_view(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? ByteView(data, static_cast<std::size_t>(size)) : ByteView();
}

std::optional<std::string> Statement::opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

Bytes Statement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? Bytes(data, data + size) : Bytes();
}

std::optional<Bytes> Statement::opt_blob(int column) const {
    if (is_null(column)) return std::nullopt;
    return blob(column);
}

namespace {

bool set_cache_size(sqlite3* db, std::int64_t size) noexcept {
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA cache_size = %lld", static_cast<long long>(size));
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

WiderCache WiderCache::widen(Connection& db, std::int64_t kib) noexcept {
    // The size as SQLite keeps it: pages when positive, KiB when negative. A failure leaves the
    // cache as it was, which is only slower.
    sqlite3_stmt* read = nullptr;
    std::int64_t before = 0;
    bool known = false;
    if (sqlite3_prepare_v2(db.handle(), "PRAGMA cache_size", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
        before = sqlite3_column_int64(read, 0);
        known = true;
    }
    sqlite3_finalize(read);
    if (!known || !set_cache_size(db.handle(), -kib)) return WiderCache(nullptr, 0);
    return WiderCache(db.handle(), before);
}

WiderCache::~WiderCache() {
    if (db_ != nullptr) (void)set_cache_size(db_, before_);
}

FoldAfterwards::FoldAfterwards(Connection& db) noexcept : db_(db.handle()) {
    if (db_ != nullptr) sqlite3_wal_autocheckpoint(db_, 0);
}

FoldAfterwards::~FoldAfterwards() {
    if (db_ != nullptr) sqlite3_wal_autocheckpoint(db_, wal_checkpoint_pages);
}

namespace {

constexpr std::string_view begin_write = "BEGIN IMMEDIATE";
constexpr std::string_view commit_write = "COMMIT";
constexpr std::string_view open_savepoint = "SAVEPOINT qf_nested";
constexpr std::string_view release_savepoint = "RELEASE qf_nested";
constexpr std::string_view undo_savepoint = "ROLLBACK TO qf_nested";

// A transaction or savepoint statement, compiled once per connection: every write opens and ends
// one (a large import one per row), and parsing its text each time cost as much as a small write.
VaultResult<void> run_cached(Connection& db, std::string_view sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    return st->run();
}

}  // namespace

VaultResult<Transaction> Transaction::begin(Connection& db) {
    const bool nested = sqlite3_get_autocommit(db.handle()) == 0;
    if (nested) {
        if (auto r = run_cached(db, open_savepoint); !r) return tl::unexpected(r.error());
        return Transaction(db, true);
    }
    // Every transaction here writes: taking the write lock first lets the busy timeout apply,
    // where a read snapshot upgraded later would fail at once when another connection wrote.
    if (auto r = run_cached(db, begin_write); !r) return tl::unexpected(r.error());
    return Transaction(db, false);
}

VaultResult<void> Transaction::commit() {
    if (db_ == nullptr) return tl::unexpected(errors::from_database_text("no transaction is open"));
    if (nested_) {
        if (auto r = run_cached(*conn_, release_savepoint); !r) {
            rollback();
            return r;
        }
        db_ = nullptr;
        return {};
    }
    sqlite3* db = db_;
    db_ = nullptr;
    if (auto r = run_cached(*conn_, commit_write); !r) {
        rollback_quietly(db);
        return r;
    }
    return {};
}

void Transaction::rollback() noexcept {
    if (db_ == nullptr) return;
    if (nested_) {
        // Only this savepoint's writes; the enclosing transaction goes on.
        if (sqlite3_get_autocommit(db_) == 0) {
            (void)run_cached(*conn_, undo_savepoint);
            (void)run_cached(*conn_, release_savepoint);
        }
    } else {
        rollback_quietly(db_);
    }
    db_ = nullptr;
}

}  // namespace qf::database
