// A strict parser of one JSON document (RFC 8259) into a tree whose values remember where they stand.
//
// Every stored and exchanged format reads through this one parser; the typed readers (json/read.hpp,
// or a rule set of their own) then walk the tree. What the tree keeps, and why:
//  - objects keep their members in document order, duplicate keys included, so that each reader
//    decides what a repeated key means (refuse it, or keep the last value);
//  - numbers keep their raw text and a classification (unsigned integer, negative integer, float) so
//    that width checks are exact and 2.0 or 1e3 are never taken for integers;
//  - every value knows its byte range in the text, and the document turns a byte index into a line
//    and column, counted the way our error messages report them.
//
// Memory. A document costs a small multiple of its text whatever the text holds: about 4 bytes per
// byte of records or short strings, 9 for a list of one-digit numbers, at most 15 for lists nested
// as deep as they may go. It keeps one copy of the text, in a self-wiping buffer since documents
// may carry secrets, and describes each value in 16 bytes (each member in 40, each array or object
// with elements 12 more) in flat arrays, the items of one list and the members of one object side
// by side. Strings and numbers are views into that copy; a string with escapes is decoded once into
// a second self-wiping buffer. The text is read twice: first to check it and count what it holds
// (so a refused text, or one over `ParseOptions::max_values`, costs little more than that count),
// then to fill arrays of exactly that size. Values and members are views into their document and
// live as long as it does.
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
// "recursion limit exceeded", "too many values" (see ParseOptions), "document too large" (a text
// of 1 GiB or more).
//
// Example:
//   auto doc = qf::json::parse(text);
//   if (!doc) return doc.error().to_string();            // "expected `:` at line 1 column 7"
//   const qf::json::Value& root = doc->root();
//   for (const auto& m : root.members()) { m.key.view(); m.value; }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"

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

// The most values a document from outside may hold when nothing bounds it more closely: command
// argument bodies, the envelopes that carry them, the shell's own arguments. Far above any valid
// call; with the size limits on those texts it bounds the time and memory a hostile one can take.
inline constexpr std::size_t max_outside_values = 262'144;

class Value;
struct Member;

namespace detail {
struct Container {
    std::uint32_t first;  // index of the first item or member
    std::uint32_t count;
    std::uint32_t end;  // index just after the closing bracket
};
// What the values of one document point at: its copy of the text and its arrays.
struct Store {
    const char* text;
    std::size_t size;
    const char* arena;  // the decoded text of strings that had escapes
    const Container* containers;
    const Value* values;
    const Member* members;
};
inline constexpr Store null_store{"null", 4, nullptr, nullptr, nullptr, nullptr};
}  // namespace detail

class Value {
  public:
    // A null, in no document.
    constexpr Value() noexcept = default;

    Type type() const noexcept {
        switch (store_->text[begin_]) {
            case 'n':
                return Type::Null;
            case 't':
            case 'f':
                return Type::Bool;
            case '"':
                return Type::String;
            case '[':
                return Type::Array;
            case '{':
                return Type::Object;
            default:
                return Type::Number;
        }
    }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_bool() const noexcept { return type() == Type::Bool; }
    bool is_number() const noexcept { return type() == Type::Number; }
    bool is_string() const noexcept { return type() == Type::String; }
    bool is_array() const noexcept { return type() == Type::Array; }
    bool is_object() const noexcept { return type() == Type::Object; }

    bool as_bool() const noexcept { return store_->text[begin_] == 't'; }
    NumberKind number_kind() const noexcept;
    // The integer of an Unsigned number, else 0.
    std::uint64_t as_u64() const noexcept;
    // The integer of a Negative number, else 0.
    std::int64_t as_i64() const noexcept;
    // For any number: its value as a double (for Float, the value the text denotes).
    double as_f64() const noexcept;
    // The decoded text of a string; the raw text of a number ("1.50", "-0", "1e3").
    std::string_view text() const noexcept;

    // The items of an array, the members of an object; empty for any other value.
    std::span<const Value> items() const noexcept;
    std::span<const Member> members() const noexcept;
    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const noexcept;

    // Byte range [begin, end) of the value in the document text.
    std::size_t begin() const noexcept { return begin_; }
    std::size_t end() const noexcept;
    // Index of the first non-whitespace byte after the value: inside a container the `,` or the
    // closing bracket; for the root the end of the text.
    std::size_t follow() const noexcept;

  private:
    friend class Parser;
    friend struct Member;
    const detail::Store* store_ = &detail::null_store;
    std::uint32_t begin_ = 0;
    // Strings: the length when the text had no escapes, else where the decoded text is. Numbers:
    // the length and the kind. Arrays and objects: their entry in `containers`, or none when empty.
    std::uint32_t ref_ = 0;
};

// The decoded text of a member's key, a view into the document.
class Key {
  public:
    std::string_view view() const noexcept { return {data_, size_}; }

  private:
    friend class Parser;
    const char* data_ = "";
    std::uint32_t size_ = 0;
};

struct Member {
    Key key;
    std::uint32_t key_begin = 0;  // index of the opening quote of the key
    std::uint32_t key_end = 0;    // index just after the closing quote
    Value value;
    // Index of the `:`.
    std::size_t colon() const noexcept;
};

struct ParseError {
    std::string message;
    Position position;
    // "<message> at line L column C"
    std::string to_string() const;
};

class Document {
  public:
    Document() noexcept;
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Value& root() const noexcept;
    Position position(std::size_t index) const noexcept;
    // "<message> at line L column C" for the position of `index`.
    std::string describe(std::string_view message, std::size_t index) const;

  private:
    friend class Parser;
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

struct ParseOptions {
    // At most max_depth - 1 arrays/objects may be open at once; the next one fails with
    // "recursion limit exceeded" (so hostile nesting cannot exhaust the stack).
    std::size_t max_depth = 128;
    // At most this many values (scalars, arrays, objects; keys not counted); the next one fails
    // with "too many values", found before the document is built. Outside input is read with
    // `max_outside_values` or a bound of its own.
    std::size_t max_values = SIZE_MAX;
};

// Parses exactly one JSON value, optionally surrounded by whitespace (space, tab, CR, LF). Strings
// must be valid UTF-8; any other character after the value fails with "trailing characters".
tl::expected<Document, ParseError> parse(std::string_view text, ParseOptions options = {});
inline tl::expected<Document, ParseError> parse(ByteView bytes, ParseOptions options = {}) {
    return parse(as_text(bytes), options);
}

}  // namespace qf::json
