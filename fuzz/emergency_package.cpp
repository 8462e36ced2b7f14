// The emergency package reader, with a fixed recipient identity. The first byte chooses what the
// rest is: 0, the package file itself; otherwise the plaintext, sealed here to the identity so that
// the reader of the package behind the box is reached too.
#include <cstddef>
#include <cstdint>

#include "contracts/stored.hpp"
#include "src/emergency/emergency.hpp"

namespace {

const qf::DeviceIdentity& recipient() {
    static const qf::DeviceIdentity identity = [] {
        qf::DeviceSecretBytes secrets;
        secrets.signing.fill(0x33);
        secrets.exchange.fill(0x44);
        return qf::DeviceIdentity::from_secret_bytes(secrets);
    }();
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const qf::ByteView rest(data + 1, size - 1);
    if (data[0] == 0) {
        if (qf::emergency::open_emergency_package(rest, recipient())) __builtin_trap();
        return 0;
    }
    auto box = qf::device::seal_to_public(recipient().public_keys().exchange,
                                          qf::as_bytes(qf::sharing::emergency_label), rest);
    if (!box) __builtin_trap();
    auto opened = qf::emergency::open_emergency_package(qf::contracts::to_bytes(*box), recipient());
    if (!opened && opened.error().detail() != "emergency package body") __builtin_trap();
    // What opens carries a whole key, written back as the same package.
    if (opened) {
        auto again = qf::emergency::seal_emergency_package(recipient().public_keys().exchange, *opened);
        if (!again) __builtin_trap();
        auto reopened = qf::emergency::open_emergency_package(*again, recipient());
        if (!reopened || !reopened->master.ct_eq(opened->master) || reopened->vault_id != opened->vault_id)
            __builtin_trap();
    }
    return 0;
}
