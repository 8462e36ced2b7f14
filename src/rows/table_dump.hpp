// Rows of one table in and out of a vault database as row objects, without knowing the schema: the
// columns come from the database itself, and which of them hold bytes is the caller's to say.
//
// Both run on the caller's connection inside whatever transaction the caller holds, and never
// begin, commit or roll back one. Table names are fixed names of the calling code, never input.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/rows/row.hpp"
#include "src/database/database.hpp"

namespace qf::rows {

// A table whose rows travel and its columns declared BLOB, whose Base64 strings restore as bytes.
struct TableSpec {
    std::string_view name;
    std::span<const std::string_view> blob_columns;
};

// The thirteen tables whose rows leave a vault (a backup carries them all, in this order; a joining
// device and another device's records carry some).
extern const std::span<const TableSpec> TABLES;
// The entry of TABLES for a table, or nullptr.
const TableSpec* table_spec(std::string_view name) noexcept;

using RowVisitor = std::function<VaultResult<void>(RowObject&&)>;

// Visits every row of the table in scan order: NULL as null, INTEGER as an integer, a finite REAL
// as a real (an infinite or NaN one as null), TEXT as a string (ill-formed UTF-8 replaced by
// U+FFFD), BLOB as its Base64 text. A visitor's error ends the dump with that error.
VaultResult<void> dump_table(database::Connection& db, std::string_view table, const RowVisitor& visit);
// The rows of a statement the caller prepared and bound (a "SELECT *" of some rows of a table, for
// instance), converted as dump_table converts them, keyed by the statement's column names.
VaultResult<void> dump_rows(database::Statement& stmt, const RowVisitor& visit);
VaultResult<std::vector<RowObject>> dump_rows(database::Statement& stmt);
// Every row of the table, in scan order.
VaultResult<std::vector<RowObject>> dump_table(database::Connection& db, std::string_view table);

// How a row whose key already exists is written.
enum class RestoreMode {
    // INSERT OR REPLACE: the old row is removed first (with what its foreign keys cascade to), and
    // columns the row object leaves out take their defaults.
    Replace,
    // An upsert: the existing row is updated in place, only in the columns the object carries, so
    // rows that depend on it stay.
    Update,
};

// Writes the rows (each keyed by column names; columns in ascending byte order of the names) into
// the table. A string under a blob column that decodes as strict Base64 is bound as those bytes,
// any other string as text; an integer beyond the signed 64-bit range and a real as REAL; a boolean,
// array or object as its compact JSON text. An empty list touches nothing. A table without columns
// is INTERNAL "unknown table {table}"; a key that is no column is BACKUP_INTEGRITY_FAILED "payload
// contains an unknown column for {table}", checked before anything of that row is written.
VaultResult<void> restore_table(database::Connection& db, std::string_view table,
                                std::span<const std::string_view> blob_columns, std::span<const RowObject> rows,
                                RestoreMode mode = RestoreMode::Replace);

}  // namespace qf::rows
