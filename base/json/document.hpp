// A strict parser of one JSON document (RFC 8259) into a tree whose values remember where they stand.
//
// Every stored and exchanged format reads through this one parser; the typed readers (json/read.hpp,
// or a rule set of their own) then walk the tree. What the tree keeps, and why:
//  - objects keep their members in document order, duplicate keys included, so that each reader
//    decides what a repeated key means (refuse it, or keep the last value);
//  - numbers keep their raw text and a classification (unsigned integer, negative integer, float) so
//    that width checks are exact and 2.0 or 1e3 are never taken for integers;
//  - strings hold their decoded UTF-8 text in a self-wiping buffer (documents may carry secrets);
//  - every value knows its byte range in the text, and the document turns a byte index into a line
//    and column, counted the way our error messages report them.
//
// Positions. `Document::position(i)` gives the line (1-based) and the column of the byte just
// before index i: column = number of bytes between the start of the line and i. So the byte at
// offset k sits at column `position(k + 1).column`, and `position(0)` is line 1 column 0. Messages
// read "<text> at line L column C" (see `Document::describe`).
//
// Parse errors use these texts: "expected value", "expected ident", "EOF while parsing a value",
// "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
// "expected `,` or `]`", "expected `,` or `}`", "expected `:`", "key must be a string",
// "invalid escape", "invalid number", "number out of range", "invalid unicode code point",
// "control character (\u0000-\u001F) found while parsing a string", "lone leading surrogate in hex
// escape", "unexpected end of hex escape", "trailing comma", "trailing characters",
// "recursion limit exceeded".
//
// Example:
//   auto doc = qf::json::parse(text);
//   if (!doc) return doc.error().to_string();            // "expected `:` at line 1 column 7"
//   const qf::json::Value& root = doc->root();
//   for (const auto& m : root.members()) { m.key; m.value; }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.hpp"

namespace qf::json {

enum class Type { Null, Bool, Number, String, Array, Object };

// Unsigned: an integer in 0..2^64-1 (`as_u64`). Negative: an integer in -2^63..-1 (`as_i64`).
// Float: everything else (fraction, exponent, "-0", or an integer outside both ranges) (`as_f64`).
enum class NumberKind { Unsigned, Negative, Float };

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

struct Member;

class Value {
  public:
    Type type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == Type::Null; }
    bool is_bool() const noexcept { return type_ == Type::Bool; }
    bool is_number() const noexcept { return type_ == Type::Number; }
    bool is_string() const noexcept { return type_ == Type::String; }
    bool is_array() const noexcept { return type_ == Type::Array; }
    bool is_object() const noexcept { return type_ == Type::Object; }

    bool as_bool() const noexcept { return scalar_.boolean; }
    NumberKind number_kind() const noexcept { return number_kind_; }
    std::uint64_t as_u64() const noexcept { return scalar_.u; }
    std::int64_t as_i64() const noexcept { return scalar_.i; }
    // For any number: its value as a double (for Float, the value the text denotes).
    double as_f64() const noexcept { return scalar_.f; }
    // The decoded text of a string; the raw text of a number ("1.50", "-0", "1e3").
    std::string_view text() const noexcept { return text_.view(); }

    const std::vector<Value>& items() const noexcept { return items_; }
    const std::vector<Member>& members() const noexcept { return members_; }
    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const noexcept;

    // Byte range [begin, end) of the value in the document text.
    std::size_t begin() const noexcept { return begin_; }
    std::size_t end() const noexcept { return end_; }
    // Index of the first non-whitespace byte after the value: inside a container the `,` or the
    // closing bracket; for the root the end of the text.
    std::size_t follow() const noexcept { return follow_; }

  private:
    friend class Parser;
    // Scalar payload, wiped with the value (arrays of numbers can hold key bytes).
    struct Scalar {
        bool boolean = false;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        Scalar() = default;
        Scalar(const Scalar&) = default;
        Scalar& operator=(const Scalar&) = default;
        ~Scalar() { secure_wipe(this, sizeof(*this)); }
    };
    Type type_ = Type::Null;
    NumberKind number_kind_ = NumberKind::Unsigned;
    Scalar scalar_;
    SecretString text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::size_t begin_ = 0, end_ = 0, follow_ = 0;
};

struct Member {
    SecretString key;
    std::size_t key_begin = 0;  // index of the opening quote of the key
    std::size_t key_end = 0;    // index just after the closing quote
    std::size_t colon = 0;      // index of the `:`
    Value value;
};

struct ParseError {
    std::string message;
    Position position;
    // "<message> at line L column C"
    std::string to_string() const;
};

class Document {
  public:
    const Value& root() const noexcept { return root_; }
    Position position(std::size_t index) const noexcept;
    // "<message> at line L column C" for the position of `index`.
    std::string describe(std::string_view message, std::size_t index) const;

  private:
    friend class Parser;
    Value root_;
    std::vector<std::size_t> line_starts_;  // index of the first byte of each line
};

struct ParseOptions {
    // At most max_depth - 1 arrays/objects may be open at once; the next one fails with
    // "recursion limit exceeded" (so hostile nesting cannot exhaust the stack).
    std::size_t max_depth = 128;
    // At most this many values (scalars, arrays, objects; keys not counted); the next one fails
    // with "too many values". Each parsed value costs far more memory than its shortest text, so
    // outside input that could be large is read with a cap.
    std::size_t max_values = SIZE_MAX;
};

// Parses exactly one JSON value, optionally surrounded by whitespace (space, tab, CR, LF). Strings
// must be valid UTF-8; any other character after the value fails with "trailing characters".
tl::expected<Document, ParseError> parse(std::string_view text, ParseOptions options = {});
inline tl::expected<Document, ParseError> parse(ByteView bytes, ParseOptions options = {}) {
    return parse(as_text(bytes), options);
}

}  // namespace qf::json
