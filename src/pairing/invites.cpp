/*
 * Settles an invite on the first non-empty request hash it is given, under a mutex, and compares
 * later ones through same_digest, which never matches empty text.
 */
#include "src/pairing/invites.hpp"

#include "src/pairing/pairing_files.hpp"

namespace qf::pairing {

bool InviteSecret::bind(std::string_view request_hash) {
    std::lock_guard lock(mutex_);
    if (request_hash_.empty()) request_hash_ = std::string(request_hash);
    return same_digest(request_hash_, request_hash);
}

bool InviteSecret::is_bound_to(std::string_view request_hash) const {
    std::lock_guard lock(mutex_);
    return same_digest(request_hash_, request_hash);
}

}  // namespace qf::pairing
