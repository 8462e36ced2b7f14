// Pairing on the joining device, which holds no copy of the vault yet: the request that answers an
// invite, and the completion that builds the vault from the grant and opens it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/device.hpp"
#include "crypto/kdf.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/vault/vault.hpp"

namespace qf::pairing {

// What a joining device's request fixed: the invite code, its new identity (whose secrets are
// wiped when this is dropped), the invite as read when the request was made, whose inviting device
// and keys the confirmation words are computed from (the completion takes a grant from that device
// only, whatever the invite file says by then), and the request as written.
struct JoinStart {
    std::string token;
    DeviceIdentity identity;
    InviteFile invite;
    Bytes invite_bytes;
    std::string request;
    // When (Unix seconds, this device's clock) the invite has run out on the inviting device for
    // certain: an invite's lifetime after the request. The invite's own time is the other clock's,
    // which may be set otherwise, so it is not used.
    std::int64_t answer_by = 0;
};

// The two ends of a wait that cannot end well (INVALID_INPUT): the inviting device took another
// request for the invite (it takes one only), or the invite ran out before it was approved.
inline constexpr std::string_view kInviteTaken = "the invite was taken by another request — a new invite is needed";
inline constexpr std::string_view kInviteExpired = "the invite expired before it was approved — a new invite is needed";

// The pairing a joining device waits on: what its request fixed (shared with a look for the
// reveal that runs outside the pending pairing's lock), and the confirmation words once the
// inviting device's reveal for that request has checked; empty until then.
struct PendingJoin {
    std::shared_ptr<const JoinStart> start;
    std::string words;
};

// Reads and checks the invite of `token`, makes a new identity and a new random value, and writes
// the request file (an earlier one of the token is replaced). The words are not known yet: they
// need the inviting device's reveal (revealed_words). Refusals: the token rule; NOT_CONFIGURED
// "invite not found"; IMPORT_MALFORMED "invite file", or "invite file of an older version" for an
// invite an older build wrote; INVALID_INPUT kInviteTaken when the inviting device has revealed
// its value already, for a request made before (nothing is written then); the write's
// file-system error.
VaultResult<JoinStart> join_request(const std::filesystem::path& transfer_dir, std::string_view token,
                                    std::string_view platform);

// The four confirmation words, separated by single spaces, once the reveal of the inviting device
// of the invite as read, for the request as written, is in the folder and its value is the one the
// invite committed to; none while the joining device waits. A reveal that does not read or check
// (a wrong value, someone else's MAC) is skipped as if none were there. The wait ends for good
// with kInviteTaken when the reveal holds the value the invite committed to, which only the
// inviting device knew, for another request that was written over this one; and with
// kInviteExpired once `answer_by` has passed.
VaultResult<std::optional<std::string>> revealed_words(const std::filesystem::path& transfer_dir,
                                                       const JoinStart& start);

// Why a completion failed, and whether the pending pairing is worth keeping: it is when the
// completion stopped before reading the grant, because the inviting device has not approved yet
// or the new passphrase breaks the passphrase rule.
struct JoinFailure {
    VaultError error;
    bool can_retry = false;
};
using JoinResult = tl::expected<vault::UnlockedVault, JoinFailure>;

// Builds the vault in `vault_dir` from the grant of `token` that the inviting device of `invite`
// (the invite as read by join_request, answerable until `answer_by`) made for this identity, gives
// it a passphrase envelope of its own and opens it (unlock method "pairing"). The invite file is not read again. The joined vault's own device is the row the grant
// names, with this identity's keys (exactly one such row, or nothing is committed); the
// inviter's rows keep their trust but no secret; recovery and synchronisation start off. A failure
// before the commit leaves no vault behind in a folder this call made.
// Refusals: the passphrase rule (vault::check_passphrase_length; before anything is read;
// can be retried); NOT_CONFIGURED "grant not yet issued" when there is no grant that opens for this
// pairing: none, or one that does not parse or whose first part does not open under the pairing key
// (planted by someone else); it is skipped, and the completion can be retried until `answer_by`,
// after which it is INVALID_INPUT kInviteExpired, final;
// IMPORT_MALFORMED "vault id" / "tables"; SYNC_SIGNATURE_INVALID for a later part that does not
// open; KEY_ENVELOPE_INVALID; INVALID_INPUT "destination already contains a
// vault"; VAULT_CORRUPT "the grant does not name this device"; the table restore's errors.
JoinResult join_complete(const std::filesystem::path& transfer_dir, std::string_view token,
                         const DeviceIdentity& identity, const InviteFile& invite, std::int64_t answer_by,
                         const std::filesystem::path& vault_dir,
                         std::string_view new_passphrase, const KdfParams& params);

}  // namespace qf::pairing
