// Contract types of the command boundary are declared once, as a table of fields; their JSON
// reader and writer both walk that table.
//
//   template <> inline constexpr auto contract<TagView> = Contract{"TagView",
//       F("id", &TagView::id), F("name", &TagView::name), F("recordCount", &TagView::recordCount)};
//
// Reading (arguments): a value may be an object (members examined in ascending key order; a key
// given twice counts once, with its last value) or an array (one element per field, in table
// order). Strict types refuse keys they do not know; lenient ones skip them. Optional fields are
// std::optional; every other field is required. Errors are one line of text.
//
// Writing (results): compact JSON, members in table order, every key always written, an absent
// value as null.
//
// Stored formats use the same tables and writer; contracts/stored.hpp reads them by the stricter
// rules of stored documents.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"

#include "contracts/json_text.hpp"
#include "base/bytes.hpp"
#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace qf::contracts {

enum class Unknown { Refuse, Ignore };

// The value of a field is read and written by the rules of its C++ type, or by a codec when its JSON
// form is one of its own (Base64 bytes, a UUID text, an enumeration's name). A codec has
//   static json::Status read(const json::Value&, M&);   // the strict readers' texts and positions
//   static void write(json::Writer&, const M&);
struct Plain {};

template <class T, class M, class C = Plain>
struct Field {
    std::string_view key;
    M T::*member;
    // The texts a text field takes, when it takes only a few; given for the interface's description
    // of results, not checked on reading.
    std::span<const std::string_view> choices{};
    [[no_unique_address]] C codec{};
};
template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member) {
    return {key, member, {}, {}};
}
template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, std::span<const std::string_view> choices) {
    return {key, member, choices, {}};
}
template <class T, class M, class C>
    requires(!std::is_convertible_v<const C&, std::span<const std::string_view>>)
constexpr Field<T, M, C> F(std::string_view key, M T::*member, C codec) {
    return {key, member, {}, codec};
}

template <class T, class... Fs>
struct Contract {
    std::string_view name;
    Unknown unknown;
    std::tuple<Fs...> fields;

    constexpr Contract(std::string_view n, Fs... f) : name(n), unknown(Unknown::Refuse), fields(f...) {}
    constexpr Contract(std::string_view n, Unknown u, Fs... f) : name(n), unknown(u), fields(f...) {}
    static constexpr std::size_t size = sizeof...(Fs);
};
template <class T, class... M, class... C>
Contract(std::string_view, Field<T, M, C>...) -> Contract<T, Field<T, M, C>...>;
template <class T, class... M, class... C>
Contract(std::string_view, Unknown, Field<T, M, C>...) -> Contract<T, Field<T, M, C>...>;

template <class F>
inline constexpr bool has_codec = !std::is_same_v<std::remove_cvref_t<decltype(std::declval<F>().codec)>, Plain>;

// Specialised once per contract type.
template <class T>
inline constexpr auto contract = nullptr;

template <class T>
concept HasContract = !std::is_same_v<std::remove_cvref_t<decltype(contract<T>)>, std::nullptr_t>;

// A JSON text written elsewhere (by the vault core), passed through as it is.
struct RawJson {
    std::string text;
};
// A JSON text written elsewhere that has the shape of T's JSON form (T describes it to the interface).
template <class T>
struct RawJsonOf : RawJson {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
void write(json::Writer& out, const T& value);

template <class T>
void write_object(json::Writer& out, const T& value) {
    out.begin_object();
    std::apply(
        [&](const auto&... field) {
            ((out.key(field.key),
              [&] {
                  if constexpr (has_codec<decltype(field)>) {
                      field.codec.write(out, value.*(field.member));
                  } else {
                      write(out, value.*(field.member));
                  }
              }()),
             ...);
        },
        contract<T>.fields);
    out.end_object();
}

template <class T>
void write(json::Writer& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out.boolean(value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out.null();
    } else if constexpr (std::is_same_v<T, double>) {
        out.raw(double_text(value));
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            out.integer(value);
        } else {
            out.uint(value);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out.string(std::string_view(value));
    } else if constexpr (std::is_base_of_v<RawJson, T>) {
        out.raw(value.text);
    } else if constexpr (std::is_pointer_v<T>) {
        // Borrowed entries (the search index's ranked results), written while their owner is held.
        if (value) {
            write(out, *value);
        } else {
            out.null();
        }
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            write(out, *value);
        } else {
            out.null();
        }
    } else if constexpr (is_vector<T>::value) {
        out.begin_array();
        for (const auto& e : value) write(out, e);
        out.end_array();
    } else if constexpr (is_tuple_like<T>::value) {
        out.begin_array();
        std::apply([&](const auto&... e) { (write(out, e), ...); }, value);
        out.end_array();
    } else {
        static_assert(HasContract<T>, "no JSON writer for this type");
        write_object(out, value);
    }
}

// The compact JSON text of a value.
template <class T>
std::string to_json(const T& value) {
    json::Writer out;
    write(out, value);
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
using ReadResult = tl::expected<T, std::string>;

// The {expected} text of a decode error for a value of type T.
template <class T>
std::string expected_text() {
    if constexpr (is_optional<T>::value) {
        return expected_text<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "i64";
    } else if constexpr (is_vector<T>::value) {
        return "a sequence";
    } else if constexpr (HasContract<T>) {
        return "struct " + std::string(contract<T>.name);
    } else {
        return "a string";
    }
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
std::string missing_field(std::string_view key);
std::string too_few_elements(std::size_t count, std::string_view type, std::size_t fields);
std::string too_many_elements(std::size_t count);
std::string type_error(const json::Value& v, std::string_view expected);  // "invalid type: ..., expected ..."

// The members of an object as the boundary reads them: in ascending byte order of their keys, a
// key given twice present once with its last value.
std::vector<std::pair<std::string_view, const json::Value*>> members_by_key(const json::Value& object);
// The last member with this key, or null.
const json::Value* find_last(const json::Value& object, std::string_view key) noexcept;

template <class T>
ReadResult<T> read(const json::Value& v);

// Runs f(field) on field number `index` of T's table.
template <class T, class F>
void with_field(std::size_t index, F&& f) {
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((i++ == index ? f(field) : void()), ...); }, contract<T>.fields);
}

template <class T>
ReadResult<T> read_object(const json::Value& v) {
    constexpr auto& c = contract<T>;
    constexpr std::size_t n = std::remove_cvref_t<decltype(c)>::size;
    std::array<std::string_view, n> names{};
    std::array<bool, n> optional{};
    {
        std::size_t i = 0;
        std::apply(
            [&](const auto&... field) {
                ((names[i] = field.key,
                  optional[i++] =
                      is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>::value),
                 ...);
            },
            c.fields);
    }
    T out{};
    std::optional<std::string> error;
    auto read_field = [&](std::size_t index, const json::Value& value) {
        with_field<T>(index, [&](const auto& field) {
            using M = std::remove_cvref_t<decltype(out.*(field.member))>;
            if constexpr (has_codec<decltype(field)>) {
                if (auto st = field.codec.read(value, out.*(field.member)); !st) error = std::move(st.error().message);
            } else {
                auto r = read<M>(value);
                if (r) {
                    out.*(field.member) = std::move(*r);
                } else {
                    error = std::move(r.error());
                }
            }
        });
    };

    if (v.is_object()) {
        std::array<bool, n> seen{};
        for (const auto& [key, value] : members_by_key(v)) {
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (names[i] == key) index = i;
            }
            if (index == n) {
                if (c.unknown == Unknown::Refuse) {
                    return tl::unexpected(
                        unknown_field(key, std::vector<std::string_view>(names.begin(), names.end())));
                }
                continue;
            }
            seen[index] = true;
            read_field(index, *value);
            if (error) return tl::unexpected(std::move(*error));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && !optional[i]) return tl::unexpected(missing_field(names[i]));
        }
        return out;
    }
    if (v.is_array()) {
        const auto& items = v.items();
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= items.size()) return tl::unexpected(too_few_elements(items.size(), c.name, n));
            read_field(i, items[i]);
            if (error) return tl::unexpected(std::move(*error));
        }
        if (items.size() > n) return tl::unexpected(too_many_elements(items.size()));
        return out;
    }
    return tl::unexpected(type_error(v, expected_text<T>()));
}

template <class T>
ReadResult<T> read(const json::Value& v) {
    auto scalar = [&](auto reader) -> ReadResult<T> {
        T out{};
        if (auto r = reader(v, out); !r) return tl::unexpected(std::move(r.error().message));
        return out;
    };
    if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = read<typename T::value_type>(v);
        if (!r) return tl::unexpected(std::move(r.error()));
        return T{std::move(*r)};
    } else if constexpr (std::is_same_v<T, bool>) {
        return scalar(json::read_bool);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return scalar(json::read_u8);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return scalar(json::read_u32);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return scalar(json::read_u64);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return scalar(json::read_i64);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return scalar(json::read_string);
    } else if constexpr (std::is_same_v<T, SecretString>) {
        return scalar(json::read_secret_string);
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return tl::unexpected(type_error(v, expected_text<T>()));
        T out;
        out.reserve(v.items().size());
        for (const auto& e : v.items()) {
            auto r = read<typename T::value_type>(e);
            if (!r) return tl::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (requires { T::from_json_value(v); }) {
        // A type that the core reads itself (VaultSettings), with the same error texts.
        auto r = T::from_json_value(v);
        if (!r) return tl::unexpected(std::move(r.error().message));
        return std::move(*r);
    } else {
        static_assert(HasContract<T>, "no JSON reader for this type");
        return read_object<T>(v);
    }
}

}  // namespace qf::contracts
