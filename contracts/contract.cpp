#include "contracts/contract.hpp"

namespace qf::contracts {

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
    std::string out = "unknown field `";
    out += key;
    out += "`, expected ";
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

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string too_few_elements(std::size_t count, std::string_view type, std::size_t fields) {
    return "invalid length " + std::to_string(count) + ", expected struct " + std::string(type) + " with " +
           std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string too_many_elements(std::size_t count) {
    return "invalid length " + std::to_string(count) + ", expected fewer elements in array";
}

}  // namespace qf::contracts
