// The pairing invites this device has issued while its vault is open: pairing's own state, held by
// the application beside the open vault and forgotten when the vault locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qf::pairing {

// The inviting device's secret of one invite: 32 random bytes that the invite commits to and that
// are revealed for one request only, the first one listed. Every copy of the invite shares it, so
// that no two listings can bind the invite to two requests.
class InviteSecret {
  public:
    InviteSecret() : nonce_(Key32::random()) {}
    InviteSecret(const InviteSecret&) = delete;
    InviteSecret& operator=(const InviteSecret&) = delete;

    const Key32& nonce() const noexcept { return nonce_; }
    // Binds the invite to the request of `request_hash` unless one is bound already; true when the
    // invite is bound to that request (now or before).
    bool bind(std::string_view request_hash);
    // True when the invite is bound to the request of `request_hash`.
    bool is_bound_to(std::string_view request_hash) const;

  private:
    const Key32 nonce_;
    mutable std::mutex mutex_;
    std::string request_hash_;
};

// One invite as written: the device that wrote it (an invite of another vault's device counts as
// none), until when it may be answered, the BLAKE3 text of the invite file as written (a replaced
// file is not this device's invite) and its secret (wiped when the last copy is dropped).
struct IssuedInvite {
    std::string device_id;
    std::int64_t expires_at = 0;
    std::string invite_hash;
    std::shared_ptr<InviteSecret> secret;
};

// The issued invites by token.
using IssuedInvites = std::map<std::string, IssuedInvite>;

}  // namespace qf::pairing
