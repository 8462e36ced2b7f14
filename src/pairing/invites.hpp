// The pairing invites this device has issued while its vault is open: pairing's own state, held by
// the application beside the open vault and forgotten when the vault locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qf::pairing {

// One invite as written: the device that wrote it (an invite of another vault's device counts as
// none), until when it may be answered, and the BLAKE3 text of the invite file as written (a
// replaced file is not this device's invite).
struct IssuedInvite {
    std::string device_id;
    std::int64_t expires_at = 0;
    std::string invite_hash;
};

// The issued invites by token.
using IssuedInvites = std::map<std::string, IssuedInvite>;

}  // namespace qf::pairing
