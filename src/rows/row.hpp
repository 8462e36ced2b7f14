// One database row in its JSON form, the unit in which rows leave and re-enter a vault outside the
// ordinary queries (backups, the tables sent to a joining device, synchronisation payloads).
//
// A row object holds one member per column, keyed by the column name and kept in ascending byte
// order of the names. Each value keeps what its JSON form says, so that writing it again, or
// binding it to a statement, follows the value and never the column's declared type.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace qf::rows {

struct Cell {
    // Text: a JSON string (a TEXT value, or a BLOB as Base64). Json: a boolean, array or object,
    // kept as its compact JSON text (no column stores one; restored, it becomes that text).
    enum class Kind { Null, Integer, Real, Text, Json };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;

    static Cell null() { return {}; }
    static Cell of_integer(std::int64_t v) { return {Kind::Integer, v, 0, {}}; }
    // A real that is not finite has no JSON form: it becomes null.
    static Cell of_real(double v);
    static Cell of_text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
    static Cell of_json(std::string compact) { return {Kind::Json, 0, 0, std::move(compact)}; }

    bool operator==(const Cell&) const = default;
};

using RowObject = std::map<std::string, Cell>;

// The member `key`; nullptr when the row has no such member.
const Cell* cell_of(const RowObject& row, std::string_view key);
// The member `key` as a text; nullptr when the row has no such member or it holds another kind.
const std::string* text_of(const RowObject& row, std::string_view key);

// Writes the row as a JSON object, members in ascending byte order of their keys; a real keeps a
// fraction or an exponent so that it reads back as a real.
void write_row(json::Writer& out, const RowObject& row);
std::string row_to_json(const RowObject& row);

// Reads a JSON object into a row: an integer in the signed 64-bit range stays an integer, a larger
// one and every number with a fraction or exponent become a real, a string stays text, booleans,
// arrays and objects keep their compact text. A key given twice is refused ("duplicate field `k`"),
// as is a value that is no object ("invalid type: ..., expected a row object").
json::Status read_row(const json::Value& value, RowObject& out);

// The field codec of a list of rows inside a stored document.
struct RowList {
    static json::Status read(const json::Value& value, std::vector<RowObject>& out);
    static void write(json::Writer& out, const std::vector<RowObject>& rows);
};
inline constexpr RowList row_list{};

}  // namespace qf::rows
