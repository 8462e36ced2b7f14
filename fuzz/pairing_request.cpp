// The join request reader on bytes from the transfer folder: whatever reads must write back to a
// form that reads as the same request; its fingerprint, hash, MAC check and request check come out
// for any members it holds, and a request authenticated with a code verifies under that code.
#include <cstddef>
#include <cstdint>

#include "src/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string code = qf::pairing::new_token();
    const qf::ByteView bytes(data, size);
    (void)qf::pairing::request_hash(bytes);
    auto request = qf::pairing::read_request(bytes);
    if (!request) return 0;
    (void)qf::device::fingerprint(request->joiner_public);
    const std::string text = qf::pairing::request_to_text(*request);
    auto again = qf::pairing::read_request(qf::as_bytes(text));
    if (!again || qf::pairing::request_to_text(*again) != text) __builtin_trap();
    if (qf::pairing::is_authentic(*request, code)) __builtin_trap();  // no input knows the code
    qf::pairing::authenticate(*again, code);
    if (!qf::pairing::is_authentic(*again, code)) __builtin_trap();
    (void)qf::pairing::check_request(*again);
    return 0;
}
