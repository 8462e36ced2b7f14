// The reveal reader on bytes from the transfer folder: whatever reads must write back to a form
// that reads as the same reveal, the check answers for any members (no input checks against keys
// it cannot know), and a reveal made for a request checks for that request and no other.
#include <cstddef>
#include <cstdint>

#include "src/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string code = qf::pairing::new_token();
    static const qf::DeviceIdentity inviter = qf::DeviceIdentity::generate();
    static const qf::DeviceIdentity joiner = qf::DeviceIdentity::generate();
    static const qf::Bytes exchange = inviter.public_keys().exchange, joiner_exchange = joiner.public_keys().exchange;
    const qf::ByteView bytes(data, size);
    auto reveal = qf::pairing::read_reveal(bytes);
    if (!reveal) return 0;
    const std::string text = qf::pairing::reveal_to_text(*reveal);
    auto again = qf::pairing::read_reveal(qf::as_bytes(text));
    if (!again || qf::pairing::reveal_to_text(*again) != text) __builtin_trap();
    const std::string commitment = qf::pairing::commitment_of(reveal->nonce);
    if (qf::pairing::is_revealed(*reveal, joiner, exchange, code, reveal->request_hash, commitment)) __builtin_trap();
    // The same request hash and value, revealed by the inviting device for this pairing.
    if (reveal->nonce.size() != qf::Key32::size) return 0;
    const qf::Key32 nonce = qf::Key32::from_span(reveal->nonce);
    auto made = qf::pairing::make_reveal(inviter, joiner_exchange, code, reveal->request_hash, nonce);
    if (!made) __builtin_trap();
    const bool checks = qf::pairing::is_revealed(*made, joiner, exchange, code, reveal->request_hash, commitment);
    if (checks == reveal->request_hash.empty()) __builtin_trap();
    if (qf::pairing::is_revealed(*made, joiner, exchange, code, reveal->request_hash + "0", commitment)) __builtin_trap();
    return 0;
}
