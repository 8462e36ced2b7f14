// The remote object reader on bytes from the shared folder: whatever reads must write back to a
// form that reads as the same object, and the signature check and the payload opening must answer
// (no crash, no hang) for every object, however odd its members.
#include <cstddef>
#include <cstdint>

#include "crypto/keys.hpp"
#include "src/sync/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qf::Key32 key = qf::Key32::random();
    static const qf::Bytes public_key(32, 1);
    auto object = qf::sync::read_remote_object(qf::ByteView(data, size));
    if (!object) return 0;
    auto again = qf::sync::read_remote_object(qf::sync::remote_object_to_bytes(*object));
    if (!again || !(*again == *object)) __builtin_trap();
    (void)qf::sync::verify_object(public_key, *object);
    (void)qf::sync::open_remote_payload(key, object->vault, *object);
    return 0;
}
