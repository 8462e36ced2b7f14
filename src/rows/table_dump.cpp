/*
 * Moves table rows between a database and row objects. Outward, dump_rows steps a statement,
 * converts each row through column_cell and hands it to a visitor; the overloads returning a
 * vector collect through such a visitor. Inward, restore_table checks a row's keys against the
 * table's real columns, builds SQL with insert_sql and binds through bind_cell. Bytes and text
 * both travel as Text cells, so the blob column list is what tells them apart on return. Names go
 * straight into SQL text, so they must be checked before a statement is built.
 */
#include "src/rows/table_dump.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "base/b64.hpp"
#include "base/unicode.hpp"

namespace qf::rows {

namespace {

// These lists need static storage, because the entries of kTables hold spans over them and not
// copies.
constexpr std::string_view kVaultMeta[] = {"display_name_enc"};
constexpr std::string_view kKeyEnvelopes[] = {"envelope_json"};
constexpr std::string_view kDomainKeys[] = {"wrapped_key"};
constexpr std::string_view kNameEnc[] = {"name_enc"};
constexpr std::string_view kRecords[] = {"title_enc", "wrapped_content_key"};
constexpr std::string_view kRecordFields[] = {"label_enc", "value_enc"};
constexpr std::string_view kAttachments[] = {"display_name_enc", "mime_type_enc", "meta_enc", "wrapped_key"};
constexpr std::string_view kRevisions[] = {"snapshot_enc"};
constexpr std::string_view kAudit[] = {"details_enc"};
constexpr std::string_view kDevices[] = {"display_name_enc", "public_signing_key", "public_exchange_key",
                                         "secret_keys_enc"};
constexpr std::string_view kFindings[] = {"record_ids_enc", "summary_enc"};

// The size must match the entries: with too few, the array would end in entries with an empty
// name. An empty column list, as for record_tags, means that every string restores as text.
constexpr std::array<TableSpec, 13> kTables{{
    {"vault_meta", kVaultMeta},
    {"key_envelopes", kKeyEnvelopes},
    {"domain_keys", kDomainKeys},
    {"folders", kNameEnc},
    {"tags", kNameEnc},
    {"records", kRecords},
    {"record_fields", kRecordFields},
    {"record_tags", {}},
    {"attachments", kAttachments},
    {"record_revisions", kRevisions},
    {"audit_events", kAudit},
    {"devices", kDevices},
    {"security_findings", kFindings},
}};

// The names are the calling code's own; anything but a plain identifier is refused rather than
// placed into SQL text.
bool is_plain_identifier(std::string_view name) noexcept {
    // The emptiness test comes first so that front() is valid. "_x1" passes; "1x" and "a b" do
    // not.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }) && !(name.front() >= '0' && name.front() <= '9');
}

VaultError unknown_table(std::string_view table) {
    return VaultError::internal("unknown table " + std::string(table));
}

// Goes by the storage class of the value at hand, since SQLite lets one column hold different
// classes in different rows.
Cell column_cell(const database::Statement& stmt, int column) {
    using database::StorageClass;
    switch (stmt.storage_class(column)) {
        case StorageClass::Null:
            return Cell::null();
        case StorageClass::Integer:
            return Cell::of_integer(stmt.int64(column));
        case StorageClass::Real:
            return Cell::of_real(stmt.real(column));
        case StorageClass::Text:
            return Cell::of_text(unicode::with_replacement_characters(stmt.text_view(column)));
        case StorageClass::Blob:
            return Cell::of_text(b64::serialize(stmt.blob_view(column)));
    }
    return Cell::null();
}

// `scratch` takes a blob's bytes on their way to the statement (which copies them): one buffer for
// every cell rather than one made and dropped per value.
void bind_cell(database::Statement& stmt, int index, const Cell& cell, bool blob_column, Bytes& scratch) {
    switch (cell.kind) {
        case Cell::Kind::Null:
            stmt.bind_null(index);
            return;
        case Cell::Kind::Integer:
            stmt.bind_int(index, cell.integer);
            return;
        case Cell::Kind::Real:
            stmt.bind_real(index, cell.real);
            return;
        case Cell::Kind::Text:
            if (blob_column) {
                // Four Base64 characters give at most three bytes: "AQID" needs 3, and "AQ==" also
                // reserves 3 though it decodes to 1. The buffer grows but does not shrink, so the
                // bind below uses the decoded size and not scratch.size().
                if (scratch.size() < cell.text.size() / 4 * 3) scratch.resize(cell.text.size() / 4 * 3);
                if (auto size = b64::decode_into(cell.text, scratch.data())) {
                    stmt.bind_blob(index, ByteView(scratch.data(), *size));
                    return;
                }
            }
            // Reached for ordinary text columns and for a string under a blob column that did not
            // decode.
            stmt.bind_text(index, cell.text);
            return;
        case Cell::Kind::Json:
            stmt.bind_text(index, cell.text);
            return;
    }
}

VaultResult<std::set<std::string, std::less<>>> table_columns(database::Connection& db, std::string_view table) {
    auto stmt = database::Statement::prepare(db, "PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt) return tl::unexpected(stmt.error());
    std::set<std::string, std::less<>> columns;
    for (;;) {
        auto row = stmt->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        // Column 1 of table_info is the column's name; column 0 is its number.
        columns.insert(stmt->text(1));
    }
    return columns;
}

// For the keys id and name under Update this gives "(id,name) VALUES (?1,?2) ON CONFLICT DO UPDATE
// SET id=excluded.id,name=excluded.name". Keys are inserted unquoted, so they must already be
// known columns.
std::string insert_sql(std::string_view table, const RowObject& row, RestoreMode mode) {
    std::string columns, placeholders, updates;
    int n = 0;
    for (const auto& [key, cell] : row) {
        (void)cell;
        if (n > 0) {
            columns += ',';
            placeholders += ',';
            updates += ',';
        }
        ++n;
        columns += key;
        // Placeholders are numbered in the map's order, the same order in which restore_table
        // binds the cells.
        placeholders += "?" + std::to_string(n);
        updates += key + "=excluded." + key;
    }
    if (mode == RestoreMode::Replace) {
        return "INSERT OR REPLACE INTO " + std::string(table) + " (" + columns + ") VALUES (" + placeholders + ")";
    }
    // With no conflict target, the update applies to a clash on any uniqueness constraint;
    // `excluded` is the row that could not be inserted.
    return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + placeholders +
           ") ON CONFLICT DO UPDATE SET " + updates;
}

}  // namespace

const std::span<const TableSpec> TABLES{kTables};

// Names match exactly. The pointer leads into a static array, so it stays valid for the whole run.
const TableSpec* table_spec(std::string_view name) noexcept {
    for (const auto& t : kTables)
        if (t.name == name) return &t;
    return nullptr;
}

// A well-formed name of a table that does not exist passes the check and fails when the statement
// is prepared.
VaultResult<void> dump_table(database::Connection& db, std::string_view table, const RowVisitor& visit) {
    if (!is_plain_identifier(table)) return tl::unexpected(unknown_table(table));
    auto stmt = database::Statement::prepare(db, "SELECT * FROM " + std::string(table));
    if (!stmt) return tl::unexpected(stmt.error());
    return dump_rows(*stmt, visit);
}

VaultResult<void> dump_rows(database::Statement& stmt, const RowVisitor& visit) {
    const int count = stmt.column_count();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    // The names are fetched once before stepping and serve as keys for every row.
    for (int c = 0; c < count; ++c) names.push_back(stmt.column_name(c));
    for (;;) {
        auto more = stmt.step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return {};
        RowObject row;
        // If two result columns share a name, as a join can produce, the later one wins.
        for (int c = 0; c < count; ++c) row.insert_or_assign(names[static_cast<std::size_t>(c)], column_cell(stmt, c));
        if (auto st = visit(std::move(row)); !st) return st;
    }
}

// An error part way discards the rows collected so far, so the caller gets the full list or none.
VaultResult<std::vector<RowObject>> dump_rows(database::Statement& stmt) {
    std::vector<RowObject> rows;
    auto done = dump_rows(stmt, [&](RowObject&& row) -> VaultResult<void> {
        rows.push_back(std::move(row));
        return {};
    });
    if (!done) return tl::unexpected(done.error());
    return rows;
}

VaultResult<std::vector<RowObject>> dump_table(database::Connection& db, std::string_view table) {
    std::vector<RowObject> rows;
    auto done = dump_table(db, table, [&](RowObject&& row) -> VaultResult<void> {
        rows.push_back(std::move(row));
        return {};
    });
    if (!done) return tl::unexpected(done.error());
    return rows;
}

// A failure at one row leaves the earlier rows written; undoing them is up to the transaction the
// caller holds.
VaultResult<void> restore_table(database::Connection& db, std::string_view table,
                                std::span<const std::string_view> blob_columns, std::span<const RowObject> rows,
                                RestoreMode mode) {
    // Comes before the name check, so an empty list succeeds even for an unknown table.
    if (rows.empty()) return {};
    if (!is_plain_identifier(table)) return tl::unexpected(unknown_table(table));
    auto columns = table_columns(db, table);
    if (!columns) return tl::unexpected(columns.error());
    if (columns->empty()) return tl::unexpected(unknown_table(table));
    // Rows of one table mostly have the same columns: their statement is made once and run again.
    std::optional<database::Statement> stmt;
    // Views into the keys of the row that shaped the current statement. They stay valid on later
    // rows because the caller's span outlives the loop.
    std::vector<std::string_view> keys;
    std::vector<char> blob_key;  // by key: whether its column holds bytes
    Bytes scratch;
    // Comparing sizes first keeps `k` within `keys`. Both sequences are in the map's order, so a
    // pairwise comparison is enough: {id,name} after {id,name} reuses the statement, {id} alone
    // does not.
    const auto same_keys = [&](const RowObject& row) {
        if (!stmt || row.size() != keys.size()) return false;
        std::size_t k = 0;
        for (const auto& [key, cell] : row) {
            (void)cell;
            if (key != keys[k++]) return false;
        }
        return true;
    };
    for (const auto& row : rows) {
        if (!same_keys(row)) {
            keys.clear();
            blob_key.clear();
            for (const auto& [key, cell] : row) {
                (void)cell;
                // Must precede insert_sql, which places the key into SQL. Rows that reuse the
                // statement skip this, as their keys equal ones already checked. The match is by
                // exact case.
                if (!columns->contains(key))
                    return tl::unexpected(VaultError(ErrorCode::BackupIntegrityFailed,
                                                      "payload contains an unknown column for " + std::string(table)));
                keys.emplace_back(key);
                blob_key.push_back(std::find(blob_columns.begin(), blob_columns.end(), std::string_view(key)) !=
                                   blob_columns.end());
            }
            // Resets the optional, which destroys the old statement; the call in the other branch
            // resets the statement itself for another run.
            stmt.reset();
            auto made = database::Statement::prepare(db, insert_sql(table, row, mode));
            if (!made) return tl::unexpected(made.error());
            stmt.emplace(std::move(*made));
        } else {
            // SQLite refuses new bindings on a statement that has run until it is reset. Old
            // values cannot leak into this row, since the same keys mean every placeholder is
            // bound again.
            stmt->reset();
        }
        int index = 0;
        for (const auto& [key, cell] : row) {
            (void)key;
            // SQL parameters count from 1, blob_key from 0.
            bind_cell(*stmt, index + 1, cell, blob_key[static_cast<std::size_t>(index)] != 0, scratch);
            ++index;
        }
        if (auto ran = stmt->run(); !ran) return ran;
    }
    return {};
}

}  // namespace qf::rows
