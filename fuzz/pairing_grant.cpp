// The grant reader on bytes from the transfer folder, and the reader of the tables document sealed
// inside it: whatever reads must write back to a form that reads the same, and opening the grant's
// parts must answer (no crash) however odd their members.
#include <cstddef>
#include <cstdint>

#include "crypto/aead.hpp"
#include "src/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qf::Key32 key = qf::Key32::random();
    const qf::ByteView bytes(data, size);
    if (auto grant = qf::pairing::read_grant(bytes)) {
        const std::string text = qf::pairing::grant_to_text(*grant);
        auto again = qf::pairing::read_grant(qf::as_bytes(text));
        if (!again || qf::pairing::grant_to_text(*again) != text) __builtin_trap();
        const auto aad = qf::pairing::grant_part_aad(grant->token, qf::pairing::kPartTables);
        (void)qf::aead::open(key, aad, grant->tables_sealed);
        (void)qf::aead::open(key, aad, grant->vault_id_sealed);
    }
    if (auto tables = qf::pairing::read_tables(bytes)) {
        const qf::SecretString text = qf::pairing::tables_to_text(*tables);
        auto again = qf::pairing::read_tables(text.bytes());
        if (!again || qf::pairing::tables_to_text(*again).view() != text.view()) __builtin_trap();
    }
    return 0;
}
