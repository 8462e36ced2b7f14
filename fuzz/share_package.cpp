// The share package reader, with a fixed recipient identity. The first byte chooses what the rest
// is: 0, the package file itself (its sealed-box form); otherwise the plaintext of a package, sealed
// here to the identity so that the body reader behind the box is reached too.
#include <cstddef>
#include <cstdint>

#include "contracts/stored.hpp"
#include "src/sharing/sharing.hpp"

namespace {

const qf::DeviceIdentity& recipient() {
    static const qf::DeviceIdentity identity = [] {
        qf::DeviceSecretBytes secrets;
        secrets.signing.fill(0x11);
        secrets.exchange.fill(0x22);
        return qf::DeviceIdentity::from_secret_bytes(secrets);
    }();
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > qf::sharing::max_package_bytes) return 0;
    const qf::ByteView rest(data + 1, size - 1);
    if (data[0] == 0) {
        auto opened = qf::sharing::open_share_bytes(rest, recipient());
        // Random bytes never make a box that opens.
        if (opened) __builtin_trap();
        return 0;
    }
    auto box = qf::device::seal_to_public(recipient().public_keys().exchange,
                                          qf::as_bytes(qf::sharing::share_label), rest);
    if (!box) __builtin_trap();
    auto opened = qf::sharing::open_share_bytes(qf::contracts::to_bytes(*box), recipient());
    if (!opened && opened.error().detail() != "share package body") __builtin_trap();
    return 0;
}
