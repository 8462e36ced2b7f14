/*
 * Holds the parts of contract reading that do not depend on the contract type: error texts and
 * member lookup. read_object in contract.hpp walks an object through members_by_key and reports
 * bad keys with unknown_field and missing_field; arrays use the two length errors, and other
 * values type_error. The lookups return views and pointers into the document, which must outlive
 * them.
 */
#include "contracts/contract.hpp"

#include <algorithm>

namespace qf::contracts {

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
    std::string out = "unknown field `";
    out += key;
    out += "`, expected ";
    // A single-row table such as UnlockRequest gives "unknown field `x`, expected `passphrase`",
    // without "one of".
    if (keys.size() == 1) {
        out += "`";
        out += keys.front();
        out += "`";
        return out;
    }
    out += "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) out += ", ";
        out += "`";
        out += keys[i];
        out += "`";
    }
    return out;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string too_few_elements(std::size_t count, std::string_view type, std::size_t fields) {
    return "invalid length " + std::to_string(count) + ", expected struct " + std::string(type) + " with " +
           std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Reached only after every field has been read, so a bad element is reported before a surplus one.
std::string too_many_elements(std::size_t count) {
    return "invalid length " + std::to_string(count) + ", expected fewer elements in array";
}

}  // namespace qf::contracts

namespace qf::contracts {

std::string type_error(const json::Value& v, std::string_view expected) {
    return json::invalid_type(v, expected).message;
}

std::vector<std::pair<std::string_view, const json::Value*>> members_by_key(const json::Value& object) {
    std::vector<std::pair<std::string_view, const json::Value*>> out;
    out.reserve(object.members().size());
    for (const auto& m : object.members()) out.emplace_back(m.key.view(), &m.value);
    // Sorted by key; of equal keys (kept in document order) only the last stays.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, const json::Value*>> last;
    last.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // For a=1, b=2, a=3 the sorted list is a=1, a=3, b=2; a=1 is skipped because its successor
        // has the same key.
        if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
        last.push_back(out[i]);
    }
    return last;
}

const json::Value* find_last(const json::Value& object, std::string_view key) noexcept {
    const json::Value* found = nullptr;
    // The scan runs to the end so that a later duplicate wins, as in members_by_key. A member
    // holding JSON null still gives a non-null pointer.
    for (const auto& m : object.members()) {
        if (m.key.view() == key) found = &m.value;
    }
    return found;
}

}  // namespace qf::contracts
