// The record payload reader on the plaintext of a peer's sealed payload: what reads writes back in
// a form that reads again and writes the very same bytes.
#include <cstddef>
#include <cstdint>

#include "src/sync/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto payload = qf::sync::read_record_payload(qf::ByteView(data, size));
    if (!payload) return 0;
    const qf::Bytes first = qf::sync::record_payload_to_bytes(*payload);
    auto again = qf::sync::read_record_payload(first);
    if (!again || qf::sync::record_payload_to_bytes(*again) != first) __builtin_trap();
    return 0;
}
