// Pairing on the joining device, which holds no copy of the vault yet: the request that answers an
// invite, and the completion that builds the vault from the grant and opens it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/device.hpp"
#include "crypto/kdf.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::pairing {

// The pairing a joining device waits on: the invite code and its new identity (whose secrets are
// wiped when this is dropped).
struct PendingJoin {
    std::string token;
    DeviceIdentity identity;
};

struct JoinStart {
    DeviceIdentity identity;
    std::string words;  // the four confirmation words, separated by single spaces
};

// Reads and checks the invite of `token`, makes a new identity and writes the request file (an
// earlier one of the token is replaced). Refusals: the token rule; NOT_CONFIGURED "invite not
// found"; IMPORT_MALFORMED "invite file"; the write's file-system error.
VaultResult<JoinStart> join_request(const std::filesystem::path& transfer_dir, std::string_view token,
                                    std::string_view platform);

// Why a completion failed, and whether the pending pairing is worth keeping: it is when the
// completion stopped before reading the grant, because the inviting device has not approved yet
// or the new passphrase breaks the passphrase rule.
struct JoinFailure {
    VaultError error;
    bool can_retry = false;
};
using JoinResult = tl::expected<vault::UnlockedVault, JoinFailure>;

// Builds the vault in `vault_dir` from the grant of `token`, gives it a passphrase envelope of its
// own and opens it (unlock method "pairing"). The joined vault's own device is the row the grant
// names, with this identity's keys (exactly one such row, or nothing is committed); the
// inviter's rows keep their trust but no secret; recovery and synchronisation start off. A failure
// before the commit leaves no vault behind in a folder this call made.
// Refusals: the passphrase rule (vault::check_passphrase_length; before anything is read;
// can be retried); NOT_CONFIGURED "invite not found" / "grant not yet issued" (the latter can be
// retried: nothing changed);
// IMPORT_MALFORMED "invite file" / "grant file" / "vault id" / "tables"; SYNC_SIGNATURE_INVALID for
// a part that does not open; KEY_ENVELOPE_INVALID; INVALID_INPUT "destination already contains a
// vault"; VAULT_CORRUPT "the grant does not name this device"; the table restore's errors.
JoinResult join_complete(const std::filesystem::path& transfer_dir, std::string_view token,
                         const DeviceIdentity& identity, const std::filesystem::path& vault_dir,
                         std::string_view new_passphrase, const KdfParams& params);

}  // namespace qf::pairing
