// Stored formats (envelopes, wrapped keys, the registry, snapshots...) are declared with the same
// tables as the command boundary (contracts/contract.hpp) and written by the same writer, but read
// by the strict rules of every stored format (base/json/read.hpp): members in document order, a key
// given twice refused, the first missing required field named in table order, an optional field
// absent or null read as std::nullopt, and every message placed " at line L column C". A table's
// Unknown::Ignore skips unknown keys; Unknown::Refuse refuses them.
//
//   template <> inline constexpr auto contract<Blob> = Contract{"Blob", Unknown::Ignore,
//       F("v", &Blob::v), F("n", &Blob::n, base64)};
//   std::string text = contracts::to_json(blob);                       // {"v":1,"n":"..."}
//   tl::expected<Blob, std::string> back = contracts::read_document<Blob>(text);
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/uuid.hpp"
#include "contracts/contract.hpp"

namespace qf::contracts {

// Bytes as their standard Base64 text ("" for none).
struct Base64 {
    static json::Status read(const json::Value& v, Bytes& out) { return b64::read(v, out); }
    static void write(json::Writer& w, const Bytes& bytes) { w.string(b64::serialize(bytes)); }
};
inline constexpr Base64 base64{};

// A UUID: read from every standard text form, written as the lower-case hyphenated one.
struct UuidText {
    static json::Status read(const json::Value& v, uuid::Uuid& out) { return uuid::read(v, out); }
    static void write(json::Writer& w, const uuid::Uuid& id) { w.string(id.to_string()); }
};
inline constexpr UuidText uuid_text{};

template <class T>
const json::Struct<T>& stored_reader();

// The strict reader of one value of type M.
template <class M>
json::ReadFn<M> stored_value_reader() {
    if constexpr (std::is_same_v<M, bool>) {
        return json::read_bool;
    } else if constexpr (std::is_same_v<M, std::uint8_t>) {
        return json::read_u8;
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return json::read_u32;
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
        return json::read_u64;
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        return json::read_i64;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return json::read_string;
    } else if constexpr (std::is_same_v<M, SecretString>) {
        return json::read_secret_string;
    } else if constexpr (is_vector<M>::value) {
        return [inner = stored_value_reader<typename M::value_type>()](const json::Value& v, M& out) -> json::Status {
            if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
            out.clear();
            const auto& items = v.items();
            out.reserve(items.size());
            for (std::size_t k = 0; k < items.size(); ++k) {
                typename M::value_type item{};
                auto st = inner(items[k], item);
                if (!st) {
                    json::detail::place_in_array(st.error(), v, k);
                    return st;
                }
                out.push_back(std::move(item));
            }
            return {};
        };
    } else {
        static_assert(HasContract<M>, "no stored reader for this type");
        return [](const json::Value& v, M& out) { return stored_reader<M>()(v, out); };
    }
}

namespace detail {

template <class T, class Fd>
json::Field<T> stored_field(const Fd& field) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
    const std::string key(field.key);
    if constexpr (has_codec<Fd>) {
        static_assert(!is_optional<M>::value, "a codec reads the whole member");
        return json::field(key, field.member, json::ReadFn<M>([codec = field.codec](const json::Value& v, M& out) {
                               return codec.read(v, out);
                           }));
    } else if constexpr (is_optional<M>::value) {
        return json::optional_field(key, field.member, stored_value_reader<typename M::value_type>());
    } else {
        return json::field(key, field.member, stored_value_reader<M>());
    }
}

}  // namespace detail

// The strict reader built from T's table, once.
template <class T>
const json::Struct<T>& stored_reader() {
    static const json::Struct<T> reader = [] {
        constexpr auto& c = contract<T>;
        std::vector<json::Field<T>> fields;
        std::apply([&](const auto&... field) { (fields.push_back(detail::stored_field<T>(field)), ...); }, c.fields);
        return json::Struct<T>(std::string(c.name), std::move(fields),
                               c.unknown == Unknown::Refuse ? json::Unknown::Refuse : json::Unknown::Skip);
    }();
    return reader;
}

// The compact text of a value that holds secrets, in a buffer that wipes itself.
template <class T>
SecretString to_secret_json(const T& value, std::size_t reserve = 256) {
    json::Writer out(reserve);
    write(out, value);
    return out.take_secret();
}

// One whole document of type T; the error text ends with " at line L column C".
template <class T>
tl::expected<T, std::string> read_document(std::string_view text) {
    return stored_reader<T>().read_document(text);
}
template <class T>
tl::expected<T, std::string> read_document(ByteView bytes) {
    return stored_reader<T>().read_document(bytes);
}

// One whole document from outside the vault (a file or package someone handed over, an object or
// notice in a shared folder): no more than `max_values` values, so that a small file of very many
// tiny values is refused while it is read instead of costing a document built from all of them.
template <class T>
tl::expected<T, std::string> read_outside_document(std::string_view text,
                                                   std::size_t max_values = json::max_outside_values) {
    return stored_reader<T>().read_document(text, json::ParseOptions{.max_values = max_values});
}
template <class T>
tl::expected<T, std::string> read_outside_document(ByteView bytes,
                                                   std::size_t max_values = json::max_outside_values) {
    return read_outside_document<T>(as_text(bytes), max_values);
}

// The compact byte form of a value (the writer of contracts/contract.hpp).
template <class T>
Bytes to_bytes(const T& value, std::size_t reserve = 128) {
    json::Writer out(reserve);
    write(out, value);
    return out.bytes();
}

}  // namespace qf::contracts
