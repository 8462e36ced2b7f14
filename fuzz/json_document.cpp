// The strict JSON document reader, and the typed readers built from the field tables of a few
// stored and exchanged types on top of it. Whatever the bytes, parsing ends with a document or an
// error placed at a line and column; every value of a document answers for its place and its text
// consistently; reading a type never crashes on a document it refuses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/document.hpp"
#include "contracts/arguments.hpp"
#include "contracts/stored.hpp"
#include "crypto/aead.hpp"
#include "crypto/envelope.hpp"
#include "crypto/keys.hpp"
#include "src/backup/archive_format.hpp"
#include "src/vault/vault.hpp"

namespace {

// Every refusal names its place in the text.
void check_error(const std::string& message) {
    if (message.find(" at line ") == std::string::npos) __builtin_trap();
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// What every value of a parsed document must answer: its range inside its parent's, its text
// where the text says, each element followed by a comma or the closing bracket.
void walk(std::string_view text, const qf::json::Value& v) {
    using qf::json::Type;
    check(v.begin() < v.end() && v.end() <= text.size() && v.end() <= v.follow() && v.follow() <= text.size());
    const std::string_view raw = text.substr(v.begin(), v.end() - v.begin());
    switch (v.type()) {
        case Type::Null:
            check(raw == "null");
            break;
        case Type::Bool:
            check(raw == (v.as_bool() ? "true" : "false"));
            break;
        case Type::Number:
            check(v.text() == raw);
            if (v.number_kind() == qf::json::NumberKind::Unsigned) check(std::to_string(v.as_u64()) == raw);
            if (v.number_kind() == qf::json::NumberKind::Negative) check(std::to_string(v.as_i64()) == raw);
            break;
        case Type::String:
            check(raw.front() == '"' && raw.back() == '"' && qf::is_valid_utf8(v.text()));
            if (raw.find('\\') == std::string_view::npos) check(v.text() == raw.substr(1, raw.size() - 2));
            break;
        case Type::Array:
            check(raw.front() == '[' && raw.back() == ']' && v.members().empty());
            for (const auto& item : v.items()) {
                check(item.begin() > v.begin() && item.follow() < v.end());
                check(text[item.follow()] == ',' || item.follow() + 1 == v.end());
                walk(text, item);
            }
            break;
        case Type::Object:
            check(raw.front() == '{' && raw.back() == '}' && v.items().empty());
            for (const auto& m : v.members()) {
                check(m.key_begin > v.begin() && m.key_begin < m.key_end && text[m.key_begin] == '"');
                check(m.colon() >= m.key_end && text[m.colon()] == ':' && m.colon() < m.value.begin());
                check(qf::is_valid_utf8(m.key.view()) && v.find(m.key.view()) != nullptr);
                check(m.value.follow() < v.end());
                check(text[m.value.follow()] == ',' || m.value.follow() + 1 == v.end());
                walk(text, m.value);
            }
            break;
    }
}

template <class T>
void read_as(std::string_view text) {
    auto r = qf::contracts::read_document<T>(text);
    if (!r) check_error(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = qf::json::parse(text);
    if (!doc) return 0;
    walk(text, doc->root());
    if (doc->root().follow() != text.size()) __builtin_trap();
    read_as<qf::KeyEnvelope>(text);
    read_as<qf::SealedBlob>(text);
    read_as<qf::WrappedKey>(text);
    read_as<qf::VaultSettings>(text);
    read_as<qf::records::RecordDraft>(text);
    read_as<qf::backup::Manifest>(text);
    read_as<qf::backup::Bundle>(text);
    return 0;
}
