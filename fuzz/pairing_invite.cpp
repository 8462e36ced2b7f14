// The invite reader on bytes from the transfer folder: whatever reads must write back to a form
// that reads as the same invite, the confirmation words must come out for any bytes, and the MAC
// check answers for any members (an invite authenticated with a code verifies under that code, and
// no longer once its commitment is changed).
#include <cstddef>
#include <cstdint>

#include "src/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string code = qf::pairing::new_token();
    const qf::ByteView bytes(data, size);
    (void)qf::pairing::sas_words(bytes, bytes);
    auto invite = qf::pairing::read_invite(bytes);
    if (!invite) return 0;
    const std::string text = qf::pairing::invite_to_text(*invite);
    auto again = qf::pairing::read_invite(qf::as_bytes(text));
    if (!again || qf::pairing::invite_to_text(*again) != text) __builtin_trap();
    if (qf::pairing::is_authentic(*invite, code)) __builtin_trap();  // no input knows the code
    qf::pairing::authenticate(*again, code);
    if (!qf::pairing::is_authentic(*again, code)) __builtin_trap();
    // The commitment is covered by the MAC like every other member.
    again->commitment = again->commitment.value_or("") + "0";
    if (qf::pairing::is_authentic(*again, code)) __builtin_trap();
    return 0;
}
