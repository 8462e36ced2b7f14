// What the JSON import readers share: the bounds on a document, a scan that counts its items
// before it is built, and the value readers of the other programs' loosely typed objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::import_export::json_import {

using OptS = std::optional<SecretString>;

inline constexpr std::size_t max_items = 100'000;
// Far above what a real export of the largest file read holds (some twenty bytes of text for each
// value), and a bound on the document whatever keys carry the values.
inline constexpr std::size_t max_values = max_import_bytes / 8;

// Counting the items before the document is built: a file of millions of tiny items is refused
// after reading one more than the limit, not after holding them all. The scan only skips over
// values; whatever it does not follow (a syntax fault, an escaped key) it leaves to the document
// reader, which names the fault or counts the items itself.
class ItemCount {
  public:
    explicit ItemCount(std::string_view text) : text_(text) {}

    // Whether the root object's "items" array holds more than `limit` entries.
    bool exceeds(std::size_t limit) {
        space();
        if (!take('{')) return false;
        for (;;) {
            space();
            const std::size_t key = pos_;
            if (!skip_string()) return false;
            const bool items = text_.substr(key, pos_ - key) == "\"items\"";
            space();
            if (!take(':')) return false;
            space();
            if (items) return array_exceeds(limit);
            if (!skip_value()) return false;
            space();
            if (!take(',')) return false;
        }
    }

    // Whether the root array holds more than `limit` entries.
    bool root_exceeds(std::size_t limit) {
        space();
        return array_exceeds(limit);
    }

  private:
    bool array_exceeds(std::size_t limit) {
        if (!take('[')) return false;
        space();
        if (take(']')) return false;
        for (std::size_t count = 1;; ++count) {
            if (count > limit) return true;
            if (!skip_value()) return false;
            space();
            if (!take(',')) return false;
            space();
        }
    }
    void space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool skip_string() {
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '\\') {
                ++pos_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    // One value of any depth, without recursion.
    bool skip_value() {
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == '"') return skip_string();
        if (text_[pos_] != '{' && text_[pos_] != '[') {
            const std::size_t start = pos_;
            while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos)
                ++pos_;
            return pos_ > start;
        }
        std::size_t depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++pos_;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A value of the wrong kind, named by its kind and place alone ("invalid type: integer, expected
// a string"): the value may be a password, a card number or a key, and the text reaches the screen.
inline json::ReadError wrong_kind(const json::Value& v, std::string_view expected) {
    const auto kind = [&]() -> std::string_view {
        switch (v.type()) {
            case json::Type::Null:
                return "null";
            case json::Type::Bool:
                return "boolean";
            case json::Type::Number:
                return v.number_kind() == json::NumberKind::Float ? "floating point" : "integer";
            case json::Type::String:
                return "string";
            case json::Type::Array:
                return "sequence";
            case json::Type::Object:
                return "map";
        }
        return "value";
    };
    return {"invalid type: " + std::string(kind()) + ", expected " + std::string(expected), json::value_index(v)};
}

// The value readers of the import tables, whose faults show no value (see wrong_kind).
inline json::Status read_secret(const json::Value& v, SecretString& out) {
    if (!v.is_string()) return tl::unexpected(wrong_kind(v, "a string"));
    return json::read_secret_string(v, out);
}
inline json::Status read_plain(const json::Value& v, std::string& out) {
    if (!v.is_string()) return tl::unexpected(wrong_kind(v, "a string"));
    return json::read_string(v, out);
}
inline json::Status read_flag(const json::Value& v, bool& out) {
    if (!v.is_bool()) return tl::unexpected(wrong_kind(v, "a boolean"));
    return json::read_bool(v, out);
}
inline json::Status read_integer(const json::Value& v, std::int64_t& out) {
    if (!v.is_number() || v.number_kind() == json::NumberKind::Float) return tl::unexpected(wrong_kind(v, "i64"));
    if (!json::read_i64(v, out))
        return tl::unexpected(json::ReadError{"invalid value: integer, expected i64", json::value_index(v)});
    return {};
}

// Objects only: the array form the generic tables also read is no Bitwarden shape.
template <class T>
json::ReadFn<T> object_of(const json::Struct<T>& table) {
    return [&table](const json::Value& v, T& out) -> json::Status {
        if (!v.is_object()) return tl::unexpected(wrong_kind(v, "struct " + table.name()));
        return table(v, out);
    };
}

template <class E>
json::ReadFn<std::vector<E>> list_of(json::ReadFn<E> inner) {
    return [inner = std::move(inner)](const json::Value& v, std::vector<E>& out) -> json::Status {
        if (!v.is_array()) return tl::unexpected(wrong_kind(v, "a sequence"));
        out.clear();
        out.reserve(v.items().size());
        for (std::size_t k = 0; k < v.items().size(); ++k) {
            E e{};
            if (auto st = inner(v.items()[k], e); !st) {
                json::detail::place_in_array(st.error(), v, k);
                return st;
            }
            out.push_back(std::move(e));
        }
        return {};
    };
}

// A list that may be absent (empty) but not null.
template <class T, class E>
json::Field<T> list_field(std::string name, std::vector<E> T::*member, json::ReadFn<E> inner) {
    auto read = list_of<E>(std::move(inner));
    return {std::move(name), true,
            [member, read = std::move(read)](const json::Value& v, T& out) { return read(v, out.*member); },
            [member](T& out) { (out.*member).clear(); }};
}

// A list that may be absent or null (both empty), as some exports write an empty one.
template <class T, class E>
json::Field<T> nullable_list_field(std::string name, std::vector<E> T::*member, json::ReadFn<E> inner) {
    auto read = list_of<E>(std::move(inner));
    return {std::move(name), true,
            [member, read = std::move(read)](const json::Value& v, T& out) -> json::Status {
                if (v.is_null()) {
                    (out.*member).clear();
                    return {};
                }
                return read(v, out.*member);
            },
            [member](T& out) { (out.*member).clear(); }};
}

template <class T>
json::Field<T> text(std::string name, OptS T::*member) {
    return json::optional_field(std::move(name), member, json::ReadFn<SecretString>(read_secret));
}

template <class T>
json::Field<T> plain_text(std::string name, std::optional<std::string> T::*member) {
    return json::optional_field(std::move(name), member, json::ReadFn<std::string>(read_plain));
}

inline VaultError too_many_items() { return VaultError(ErrorCode::ImportMalformed, "too many items"); }

// Reads the file's text through `read` into `out`, once the scan has found no more items than the
// limit (`over_limit` false); `reader` opens the text of every fault the document holds. `refuse`,
// when given, sees the document first: its error is the result as it stands.
template <class T>
VaultResult<void> read_import(std::string_view text, std::string_view reader, bool over_limit,
                              const json::ReadFn<T>& read, T& out,
                              VaultResult<void> (*refuse)(const json::Value&) = nullptr) {
    if (over_limit) return tl::unexpected(too_many_items());
    json::ParseOptions options;
    options.max_values = max_values;
    auto doc = json::parse(text, options);
    const auto malformed = [&](const std::string& error) {
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, std::string(reader) + ": " + error));
    };
    if (!doc) return malformed(doc.error().to_string());
    if (refuse != nullptr) {
        if (auto r = refuse(doc->root()); !r) return r;
    }
    if (auto st = read(doc->root(), out); !st) return malformed(json::detail::finish(*doc, st.error()));
    return {};
}

}  // namespace qf::import_export::json_import
