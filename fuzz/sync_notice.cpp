// The revocation notice reader on bytes from the shared folder: whatever reads must write back to
// a form that reads as the same notice, and the signature check must answer for every notice.
#include <cstddef>
#include <cstdint>

#include "src/sync/revocation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qf::Bytes public_key(32, 1);
    auto notice = qf::sync::read_notice(qf::ByteView(data, size));
    if (!notice) return 0;
    auto again = qf::sync::read_notice(qf::sync::notice_to_bytes(*notice));
    if (!again || !(*again == *notice)) __builtin_trap();
    (void)qf::sync::verify_notice(public_key, *notice);
    return 0;
}
