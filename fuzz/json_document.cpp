// The strict JSON document reader, and the typed readers built from the field tables of a few
// stored and exchanged types on top of it. Whatever the bytes, parsing ends with a document or an
// error placed at a line and column; reading a type never crashes on a document it refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/document.hpp"
#include "contracts/arguments.hpp"
#include "contracts/stored.hpp"
#include "crypto/aead.hpp"
#include "crypto/envelope.hpp"
#include "crypto/keys.hpp"
#include "src/backup/archive_format.hpp"
#include "src/vault/settings.hpp"

namespace {

// Every refusal names its place in the text.
void check_error(const std::string& message) {
    if (message.find(" at line ") == std::string::npos) __builtin_trap();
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
    read_as<qf::KeyEnvelope>(text);
    read_as<qf::SealedBlob>(text);
    read_as<qf::WrappedKey>(text);
    read_as<qf::VaultSettings>(text);
    read_as<qf::records::RecordDraft>(text);
    read_as<qf::backup::Manifest>(text);
    read_as<qf::backup::Bundle>(text);
    return 0;
}
