// A compact JSON writer: members come out in the order they are written, with no whitespace.
//
//   json::Writer w;
//   w.begin_object().key("v").uint(1).key("n").string(text).end_object();
//   std::string out = w.str();                                   // {"v":1,"n":"..."}
//
// Strings are escaped minimally (quote, backslash, control characters as \b \f \n \r \t or \u00xx);
// other bytes, UTF-8 included, are written as they are. The buffer wipes itself, so documents that
// hold secrets can be written too (`take_secret`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json/document.hpp"

namespace qf::json {

class Writer {
  public:
    explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& uint(std::uint64_t n);
    Writer& integer(std::int64_t n);
    Writer& boolean(bool b);
    Writer& null();
    // A value already written as JSON (for instance a nested document's byte form).
    Writer& raw(std::string_view json);

    std::string str() const { return std::string(out_.view()); }
    Bytes bytes() const { return Bytes(out_.begin(), out_.end()); }
    SecretString take_secret() { return std::move(out_); }

  private:
    void separate();
    SecretString out_;
    bool need_comma_ = false;
};

// A parsed value written again compactly: strings re-escaped by the writer's rules, numbers in
// their original text, object members in document order.
void write_value(Writer& out, const Value& value);

// A compact document (as Writer writes it) laid out with `width` blanks per level: each member and
// element on a line of its own, ": " after a key, empty containers as {} and [], no newline at the
// end.
std::string indented(std::string_view compact, std::size_t width);
// The same layout for a document that holds secrets, in a buffer that wipes itself.
SecretString indented_secret(std::string_view compact, std::size_t width);

}  // namespace qf::json
