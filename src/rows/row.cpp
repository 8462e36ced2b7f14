/*
 * Turns row objects into JSON text and back. On the way out, write_row picks the JSON form from
 * each cell's kind; on the way in, read_row lets the file-local cell_of pick the kind from the
 * JSON value. The list codec applies the same two functions to each element, so a row has one form
 * whether it stands alone or in a list.
 */
#include "src/rows/row.hpp"

#include <cmath>
#include <limits>

#include "contracts/json_text.hpp"

namespace qf::rows {

Cell Cell::of_real(double v) {
    if (!std::isfinite(v)) return null();
    return {Kind::Real, 0, v, {}};
}

void write_row(json::Writer& out, const RowObject& row) {
    out.begin_object();
    for (const auto& [key, cell] : row) {
        out.key(key);
        switch (cell.kind) {
            case Cell::Kind::Null:
                out.null();
                break;
            case Cell::Kind::Integer:
                out.integer(cell.integer);
                break;
            case Cell::Kind::Real:
                // Written raw because double_text has already made the number's text; a bare 2 for
                // 2.0 would come back as an Integer cell.
                out.raw(contracts::double_text(cell.real));
                break;
            case Cell::Kind::Text:
                out.string(cell.text);
                break;
            case Cell::Kind::Json:
                // The text is JSON already. Passing it to string() would quote it, and the next
                // read would yield a Text cell.
                out.raw(cell.text);
                break;
        }
    }
    out.end_object();
}

std::string row_to_json(const RowObject& row) {
    json::Writer out(256);
    write_row(out, row);
    return out.str();
}

namespace {

Cell cell_of(const json::Value& v) {
    switch (v.type()) {
        case json::Type::Null:
            return Cell::null();
        case json::Type::Number:
            switch (v.number_kind()) {
                case json::NumberKind::Unsigned:
                    // 9223372036854775807 still fits and stays an Integer; 9223372036854775808
                    // would overflow the cast, so it becomes a Real.
                    if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return Cell::of_integer(static_cast<std::int64_t>(v.as_u64()));
                    return Cell::of_real(v.as_f64());
                case json::NumberKind::Negative:
                    return Cell::of_integer(v.as_i64());
                case json::NumberKind::Float:
                    return Cell::of_real(v.as_f64());
            }
            return Cell::null();
        case json::Type::String:
            return Cell::of_text(std::string(v.text()));
        case json::Type::Bool:
        case json::Type::Array:
        case json::Type::Object: {
            json::Writer w(64);
            json::write_value(w, v);
            return Cell::of_json(w.str());
        }
    }
    return Cell::null();
}

}  // namespace

json::Status read_row(const json::Value& value, RowObject& out) {
    if (!value.is_object()) return tl::unexpected(json::invalid_type(value, "a row object"));
    // Cleared after the type check: a value that is no object leaves `out` untouched, while a
    // duplicate key leaves the members read before it.
    out.clear();
    for (const auto& member : value.members()) {
        auto [it, inserted] = out.try_emplace(std::string(member.key.view()), cell_of(member.value));
        if (!inserted) return tl::unexpected(json::detail::duplicate_field(member));
    }
    return {};
}

const Cell* cell_of(const RowObject& row, std::string_view key) {
    // The map's comparator takes std::string alone, hence the copy of the key. The returned
    // pointer holds while the member stays in the row.
    const auto it = row.find(std::string(key));
    return it == row.end() ? nullptr : &it->second;
}

const std::string* text_of(const RowObject& row, std::string_view key) {
    const Cell* cell = cell_of(row, key);
    // A Json cell also fills `text`, so the kind has to be tested.
    return cell == nullptr || cell->kind != Cell::Kind::Text ? nullptr : &cell->text;
}

json::Status RowList::read(const json::Value& value, std::vector<RowObject>& out) {
    if (!value.is_array()) return tl::unexpected(json::invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(value.items().size());
    for (std::size_t k = 0; k < value.items().size(); ++k) {
        RowObject row;
        auto st = read_row(value.items()[k], row);
        if (!st) {
            // The error from read_row concerns the element alone; the array and index are added
            // here. `out` keeps the rows before k.
            json::detail::place_in_array(st.error(), value, k);
            return st;
        }
        out.push_back(std::move(row));
    }
    return {};
}

void RowList::write(json::Writer& out, const std::vector<RowObject>& rows) {
    out.begin_array();
    for (const auto& row : rows) write_row(out, row);
    out.end_array();
}

}  // namespace qf::rows
