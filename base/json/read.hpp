// Typed reading of parsed JSON (json/document.hpp) through per-type field tables.
//
// A format declares its fields once; `Struct<T>` then reads both the object form and the array form
// by the rules every stored format of the system shares:
//  - object form: keys matched exactly; unknown keys skipped (or refused, `Unknown::Refuse`); a key
//    given twice fails with "duplicate field `k`"; after the members, the first required field not
//    seen (in field order) fails with "missing field `k`"; an optional field that is absent is
//    std::nullopt;
//  - array form: element i holds field i; too few elements fail with "invalid length N, expected
//    struct T with M elements" ("... with 1 element" for one field); extra elements fail with
//    "trailing characters" at the first extra element; optional fields still need their element;
//  - any other value fails with "invalid type: <given>, expected struct T".
// Value readers give the same texts for the same faults: "invalid type: <given>, expected <what>"
// (<given> is `describe_unexpected`: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map"; <what> is "u8", "u32", "a string"...),
// and "invalid value: integer `300`, expected u8" for an integer outside the field's width.
//
// Errors carry a position index (Document::position). A reader that knows where it failed sets it
// (`invalid_type`, `invalid_value`); a check made after a value was read (a Base64 decode, a length
// check) returns `custom(text)` without one, and the enclosing struct places it just after that
// value, the way our messages always have.
//
// Example:
//   struct Blob { std::uint8_t v; std::string name; std::optional<std::uint32_t> size; };
//   const json::Struct<Blob> kBlob{"Blob", {json::field("v", &Blob::v, json::read_u8),
//                                            json::field("name", &Blob::name, json::read_string),
//                                            json::optional_field("size", &Blob::size, json::read_u32)}};
//   tl::expected<Blob, std::string> b = kBlob.read_document(text);  // "missing field `v` at line 1 column
//   12"
//   // Nested: json::field("blob", &Outer::blob, kBlob) uses the table as a value reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

#include "base/bytes.hpp"
#include "base/json/document.hpp"

namespace qf::json {

struct ReadError {
    std::string message;
    std::optional<std::size_t> index;  // position index, or none: placed by the enclosing struct
};
using Status = tl::expected<void, ReadError>;

template <class M>
using ReadFn = std::function<Status(const Value&, M&)>;

// "<given>" text of a value, as used in "invalid type" messages.
std::string describe_unexpected(const Value& v);
// A double as our messages show it: shortest round-trip digits, no exponent, at least one decimal
// ("2.0", "1.5", "1000.0", "-0.0").
std::string float_text(double f);

// Positioned at the value: after a scalar, before a container.
std::size_t value_index(const Value& v);
ReadError invalid_type(const Value& v, std::string_view expected);   // "invalid type: <given>, expected <e>"
ReadError invalid_value(const Value& v, std::string_view expected);  // "invalid value: <given>, expected <e>"
inline tl::unexpected<ReadError> custom(std::string message) {
    return tl::unexpected(ReadError{std::move(message), {}});
}

Status read_u8(const Value& v, std::uint8_t& out);
Status read_u32(const Value& v, std::uint32_t& out);
Status read_u64(const Value& v, std::uint64_t& out);
Status read_i64(const Value& v, std::int64_t& out);
Status read_bool(const Value& v, bool& out);
Status read_string(const Value& v, std::string& out);
Status read_secret_string(const Value& v, SecretString& out);

// null reads as std::nullopt, anything else through `inner`.
template <class M>
ReadFn<std::optional<M>> optional(ReadFn<M> inner) {
    return [inner = std::move(inner)](const Value& v, std::optional<M>& out) -> Status {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        M m{};
        auto st = inner(v, m);
        if (!st) return st;
        out = std::move(m);
        return {};
    };
}

enum class Unknown { Skip, Refuse };

template <class T>
struct Field {
    std::string name;
    bool optional = false;
    std::function<Status(const Value&, T&)> read;
    std::function<void(T&)> absent;  // for optional fields
};

template <class T, class M>
Field<T> field(std::string name, M T::*member, ReadFn<M> read) {
    return {std::move(name),
            false,
            [member, read = std::move(read)](const Value& v, T& out) { return read(v, out.*member); },
            {}};
}

// An optional field: absent or null gives std::nullopt.
template <class T, class M>
Field<T> optional_field(std::string name, std::optional<M> T::*member, ReadFn<M> read) {
    return {std::move(name), true,
            [member, read = optional<M>(std::move(read))](const Value& v, T& out) {
                return read(v, out.*member);
            },
            [member](T& out) { (out.*member).reset(); }};
}

namespace detail {
// Texts and positions shared by every Struct<T>.
ReadError duplicate_field(const Member& m);
ReadError unknown_field(const Member& m, const std::vector<std::string>& names);
ReadError missing_field(const Value& object, std::string_view name);
ReadError short_array(const Value& array, std::string_view type_name, std::size_t fields);
ReadError long_array(const Value& array, std::size_t fields);
// Places an unplaced error raised by the reader of member/element `k` of `container`.
void place_in_object(ReadError& e, const Value& object, std::size_t k);
void place_in_array(ReadError& e, const Value& array, std::size_t k);
std::string finish(const Document& doc, const ReadError& e);
}  // namespace detail

template <class T>
class Struct {
  public:
    Struct(std::string name, std::vector<Field<T>> fields, Unknown unknown = Unknown::Skip)
        : name_(std::move(name)), fields_(std::move(fields)), unknown_(unknown) {
        for (const auto& f : fields_) names_.push_back(f.name);
    }

    const std::string& name() const noexcept { return name_; }

    // Reads one value (object or array form) into `out`.
    Status operator()(const Value& v, T& out) const {
        if (v.is_object()) return read_object(v, out);
        if (v.is_array()) return read_array(v, out);
        return tl::unexpected(invalid_type(v, "struct " + name_));
    }

    // Parses a whole document and reads it; the error text ends with " at line L column C".
    tl::expected<T, std::string> read_document(std::string_view text, ParseOptions options = {}) const {
        auto doc = parse(text, options);
        if (!doc) return tl::unexpected(doc.error().to_string());
        T out{};
        auto st = (*this)(doc->root(), out);
        if (!st) return tl::unexpected(detail::finish(*doc, st.error()));
        return out;
    }
    tl::expected<T, std::string> read_document(ByteView bytes, ParseOptions options = {}) const {
        return read_document(as_text(bytes), options);
    }

  private:
    Status read_object(const Value& v, T& out) const {
        std::vector<bool> seen(fields_.size(), false);
        const auto& members = v.members();
        for (std::size_t k = 0; k < members.size(); ++k) {
            const Member& m = members[k];
            std::size_t idx = 0;
            while (idx < fields_.size() && fields_[idx].name != m.key.view()) ++idx;
            if (idx == fields_.size()) {
                if (unknown_ == Unknown::Refuse) return tl::unexpected(detail::unknown_field(m, names_));
                continue;
            }
            if (seen[idx]) return tl::unexpected(detail::duplicate_field(m));
            seen[idx] = true;
            auto st = fields_[idx].read(m.value, out);
            if (!st) {
                detail::place_in_object(st.error(), v, k);
                return st;
            }
        }
        for (std::size_t idx = 0; idx < fields_.size(); ++idx) {
            if (seen[idx]) continue;
            if (!fields_[idx].optional) return tl::unexpected(detail::missing_field(v, fields_[idx].name));
            fields_[idx].absent(out);
        }
        return {};
    }

    Status read_array(const Value& v, T& out) const {
        const auto& items = v.items();
        for (std::size_t idx = 0; idx < fields_.size(); ++idx) {
            if (idx >= items.size()) return tl::unexpected(detail::short_array(v, name_, fields_.size()));
            auto st = fields_[idx].read(items[idx], out);
            if (!st) {
                detail::place_in_array(st.error(), v, idx);
                return st;
            }
        }
        if (items.size() > fields_.size()) return tl::unexpected(detail::long_array(v, fields_.size()));
        return {};
    }

    std::string name_;
    std::vector<Field<T>> fields_;
    std::vector<std::string> names_;
    Unknown unknown_;
};

}  // namespace qf::json
