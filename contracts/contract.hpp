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
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "contracts/json_text.hpp"
#include "crypto/bytes.hpp"

namespace qf::contracts {

enum class Unknown { Refuse, Ignore };

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};
template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member) {
    return {key, member};
}

template <class T, class... M>
struct Contract {
    std::string_view name;
    Unknown unknown;
    std::tuple<Field<T, M>...> fields;

    constexpr Contract(std::string_view n, Field<T, M>... f) : name(n), unknown(Unknown::Refuse), fields(f...) {}
    constexpr Contract(std::string_view n, Unknown u, Field<T, M>... f) : name(n), unknown(u), fields(f...) {}
    static constexpr std::size_t size = sizeof...(M);
};
template <class T, class... M>
Contract(std::string_view, Field<T, M>...) -> Contract<T, M...>;
template <class T, class... M>
Contract(std::string_view, Unknown, Field<T, M>...) -> Contract<T, M...>;

// Specialised once per contract type.
template <class T>
inline constexpr auto contract = nullptr;

template <class T>
concept HasContract = !std::is_same_v<std::remove_cvref_t<decltype(contract<T>)>, std::nullptr_t>;

// A JSON text written elsewhere (by the vault core), passed through as it is.
struct RawJson {
    std::string text;
};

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
void write(std::string& out, const T& value);

template <class T>
void write_object(std::string& out, const T& value) {
    constexpr auto& c = contract<T>;
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            ((out += first ? "" : ",", first = false, append_string(out, field.key), out.push_back(':'),
              write(out, value.*(field.member))),
             ...);
        },
        c.fields);
    out.push_back('}');
}

template <class T>
void write(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out += "null";
    } else if constexpr (std::is_same_v<T, double>) {
        append_double(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            out += std::to_string(static_cast<std::int64_t>(value));
        } else {
            out += std::to_string(static_cast<std::uint64_t>(value));
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_string(out, std::string_view(value));
    } else if constexpr (std::is_same_v<T, RawJson>) {
        out += value.text;
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            write(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (is_vector<T>::value) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out.push_back(',');
            write(out, value[i]);
        }
        out.push_back(']');
    } else if constexpr (is_tuple_like<T>::value) {
        out.push_back('[');
        bool first = true;
        std::apply([&](const auto&... e) { ((out += first ? "" : ",", first = false, write(out, e)), ...); }, value);
        out.push_back(']');
    } else {
        static_assert(HasContract<T>, "no JSON writer for this type");
        write_object(out, value);
    }
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write(out, value);
    return out;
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

// Integers: a JSON number without fraction or exponent, inside the width of T.
template <class T>
ReadResult<T> read_integer(const nlohmann::json& v) {
    using L = std::numeric_limits<T>;
    auto out_of_range = [&](std::string n) {
        return tl::unexpected("invalid value: integer `" + n + "`, expected " + expected_text<T>());
    };
    if (v.is_number_unsigned()) {
        const auto n = v.get_ref<const std::uint64_t&>();
        if (n > static_cast<std::uint64_t>(L::max())) return out_of_range(std::to_string(n));
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get_ref<const std::int64_t&>();
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0) return out_of_range(std::to_string(n));
            if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(L::max())) return out_of_range(std::to_string(n));
        } else {
            if (n < static_cast<std::int64_t>(L::min()) || n > static_cast<std::int64_t>(L::max())) {
                return out_of_range(std::to_string(n));
            }
        }
        return static_cast<T>(n);
    }
    return tl::unexpected(invalid_type(v, expected_text<T>()));
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
std::string missing_field(std::string_view key);
std::string too_few_elements(std::size_t count, std::string_view type, std::size_t fields);
std::string too_many_elements(std::size_t count);

template <class T>
ReadResult<T> read(const nlohmann::json& v);

template <class T>
ReadResult<T> read_object(const nlohmann::json& v) {
    constexpr auto& c = contract<T>;
    constexpr std::size_t n = std::remove_cvref_t<decltype(c)>::size;
    T out{};
    std::optional<std::string> error;

    // Reads `value` into the field with index `index`.
    auto read_field = [&](std::size_t index, const nlohmann::json& value) {
        std::size_t i = 0;
        std::apply(
            [&](const auto&... field) {
                (((i++ == index) ? [&] {
                    using M = std::remove_cvref_t<decltype(out.*(field.member))>;
                    auto r = read<M>(value);
                    if (r) {
                        out.*(field.member) = std::move(*r);
                    } else {
                        error = std::move(r.error());
                    }
                }()
                                 : void()),
                 ...);
            },
            c.fields);
    };
    auto keys = [&] {
        std::vector<std::string_view> k;
        std::apply([&](const auto&... field) { (k.push_back(field.key), ...); }, c.fields);
        return k;
    };
    auto optional_at = [&](std::size_t index) {
        std::size_t i = 0;
        bool result = false;
        std::apply(
            [&](const auto&... field) {
                ((result = (i++ == index) ? is_optional<std::remove_cvref_t<decltype(out.*(field.member))>>::value
                                          : result),
                 ...);
            },
            c.fields);
        return result;
    };

    if (v.is_object()) {
        const auto names = keys();
        std::array<bool, n> seen{};
        for (const auto& [key, value] : v.items()) {  // nlohmann keeps object members sorted by key
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (names[i] == key) index = i;
            }
            if (index == n) {
                if (c.unknown == Unknown::Refuse) return tl::unexpected(unknown_field(key, names));
                continue;
            }
            seen[index] = true;
            read_field(index, value);
            if (error) return tl::unexpected(std::move(*error));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && !optional_at(i)) return tl::unexpected(missing_field(names[i]));
        }
        return out;
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= v.size()) return tl::unexpected(too_few_elements(v.size(), c.name, n));
            read_field(i, v[i]);
            if (error) return tl::unexpected(std::move(*error));
        }
        if (v.size() > n) return tl::unexpected(too_many_elements(v.size()));
        return out;
    }
    return tl::unexpected(invalid_type(v, expected_text<T>()));
}

template <class T>
ReadResult<T> read(const nlohmann::json& v) {
    if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = read<typename T::value_type>(v);
        if (!r) return tl::unexpected(std::move(r.error()));
        return T{std::move(*r)};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return tl::unexpected(invalid_type(v, expected_text<T>()));
        return v.get_ref<const bool&>();
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer<T>(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
        if (!v.is_string()) return tl::unexpected(invalid_type(v, expected_text<T>()));
        const auto& s = v.get_ref<const std::string&>();
        return T(s.data(), s.size());
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return tl::unexpected(invalid_type(v, expected_text<T>()));
        T out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = read<typename T::value_type>(e);
            if (!r) return tl::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    } else {
        static_assert(HasContract<T>, "no JSON reader for this type");
        return read_object<T>(v);
    }
}

}  // namespace qf::contracts
