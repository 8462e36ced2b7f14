// The JSON form of contract types as data, walked from the same field tables that read and write
// them, so that the interface's client can be generated from the command table (tools/gen_client).
//
//   contracts::Catalog catalog;
//   contracts::TypeInfo t = catalog.type<std::vector<TagView>>();  // Array of Object "TagView"
//   catalog.objects();  // TagView's fields, after every object they name
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "contracts/contract.hpp"

namespace qf::contracts {

struct TypeInfo {
    enum class Kind {
        Null,  // written as null: no result
        Bool,
        Integer,  // `bits` wide, `is_signed`
        Double,
        String,    // `choices`, when it takes only those
        Secret,    // a text that the core keeps in wiping memory
        Optional,  // items[0] or null
        Array,     // of items[0]
        Tuple,     // an array of exactly `items`
        Object,    // the contract named `name`
        Union,     // any one of `items`
    };
    Kind kind = Kind::Null;
    unsigned bits = 0;
    bool is_signed = false;
    std::string_view name;
    std::vector<TypeInfo> items;
    std::span<const std::string_view> choices;
};

struct FieldInfo {
    std::string_view key;
    TypeInfo type;
};

struct ObjectInfo {
    std::string_view name;
    Unknown unknown = Unknown::Refuse;
    std::vector<FieldInfo> fields;
};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
struct is_raw_json_of : std::false_type {};
template <class T>
struct is_raw_json_of<RawJsonOf<T>> : std::true_type {
    using type = T;
};

// The object types met so far, each listed once and after the objects its fields name.
class Catalog {
  public:
    template <class T>
    TypeInfo type();

    const std::vector<ObjectInfo>& objects() const noexcept { return objects_; }

  private:
    template <class T>
    TypeInfo object();
    template <class T, std::size_t... I>
    void tuple_items(std::vector<TypeInfo>& items, std::index_sequence<I...>) {
        (items.push_back(type<std::tuple_element_t<I, T>>()), ...);
    }
    template <class T, std::size_t... I>
    void variant_items(std::vector<TypeInfo>& items, std::index_sequence<I...>) {
        (items.push_back(type<std::variant_alternative_t<I, T>>()), ...);
    }
    std::vector<ObjectInfo> objects_;
};

template <class T>
TypeInfo Catalog::type() {
    using K = TypeInfo::Kind;
    TypeInfo out;
    if constexpr (std::is_void_v<T> || std::is_same_v<T, std::nullptr_t>) {
        out.kind = K::Null;
    } else if constexpr (std::is_same_v<T, bool>) {
        out.kind = K::Bool;
    } else if constexpr (std::is_same_v<T, double>) {
        out.kind = K::Double;
    } else if constexpr (std::is_integral_v<T>) {
        out.kind = K::Integer;
        out.bits = sizeof(T) * 8;
        out.is_signed = std::is_signed_v<T>;
    } else if constexpr (std::is_same_v<T, SecretString>) {
        out.kind = K::Secret;
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.kind = K::String;
    } else if constexpr (is_raw_json_of<T>::value) {
        return type<typename is_raw_json_of<T>::type>();
    } else if constexpr (std::is_pointer_v<T>) {
        // A borrowed value is written as the value itself.
        return type<std::remove_cv_t<std::remove_pointer_t<T>>>();
    } else if constexpr (is_variant<T>::value) {
        out.kind = K::Union;
        variant_items<T>(out.items, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (is_optional<T>::value) {
        out.kind = K::Optional;
        out.items.push_back(type<typename T::value_type>());
    } else if constexpr (is_vector<T>::value) {
        out.kind = K::Array;
        out.items.push_back(type<typename T::value_type>());
    } else if constexpr (is_tuple_like<T>::value) {
        out.kind = K::Tuple;
        tuple_items<T>(out.items, std::make_index_sequence<std::tuple_size_v<T>>{});
    } else {
        static_assert(HasContract<T>,
                      "no description for this type: give it a contract, or answer RawJsonOf<T>");
        return object<T>();
    }
    return out;
}

template <class T>
TypeInfo Catalog::object() {
    constexpr auto& c = contract<T>;
    TypeInfo ref;
    ref.kind = TypeInfo::Kind::Object;
    ref.name = c.name;
    if (std::any_of(objects_.begin(), objects_.end(), [&](const ObjectInfo& o) { return o.name == c.name; }))
        return ref;
    ObjectInfo info;
    info.name = c.name;
    info.unknown = c.unknown;
    std::apply(
        [&](const auto&... field) {
            ((info.fields.push_back(FieldInfo{
                  field.key, type<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>()}),
              info.fields.back().type.choices = field.choices),
             ...);
        },
        c.fields);
    objects_.push_back(std::move(info));
    return ref;
}

}  // namespace qf::contracts
