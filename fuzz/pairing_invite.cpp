// The invite reader on bytes from the transfer folder: whatever reads must write back to a form
// that reads as the same invite, and the confirmation words must come out for any bytes.
#include <cstddef>
#include <cstdint>

#include "src/pairing/pairing_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qf::ByteView bytes(data, size);
    (void)qf::pairing::sas_words(bytes, bytes);
    auto invite = qf::pairing::read_invite(bytes);
    if (!invite) return 0;
    const std::string text = qf::pairing::invite_to_text(*invite);
    auto again = qf::pairing::read_invite(qf::as_bytes(text));
    if (!again || qf::pairing::invite_to_text(*again) != text) __builtin_trap();
    return 0;
}
