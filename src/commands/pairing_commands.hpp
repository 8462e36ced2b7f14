// The pairing commands: on the device that holds the vault, the invite, the list of requests and
// the approval; on the joining device, the request (kept as the pending pairing) and the
// completion that makes the joined vault the selected, open one.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/app.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

// The invites live in their own slot beside the vault's: each command holds one slot at a time,
// taking what it needs of the invites before it takes the vault and handing back after.
VaultResult<PairingInvite> pair_invite(AppState& state, const std::string& transfer_dir);
VaultResult<std::vector<PairingRequestView>> pair_requests(AppState& state, const std::string& transfer_dir);
// The token's invite is taken out while the approval runs (a second approval of it finds none) and
// handed back unless the approval used it up.
VaultResult<void> pair_approve(AppState& state, const std::string& transfer_dir, const std::string& token,
                               const std::string& device_name, const std::string& request_hash);

// Need no vault and touch neither the vault slot nor the activity time. join_begin: on success the
// new pending pairing replaces (and wipes) an earlier one, on failure the earlier one stays; it
// answers the empty text, since the words wait for the other device. join_words: the words once
// the other device's reveal for this request has checked (then the same words every time), the
// empty text until then; INVALID_INPUT "no pairing in progress" without a pending pairing.
VaultResult<std::string> join_begin(AppState& state, const std::string& transfer_dir, const std::string& token);
VaultResult<std::string> join_words(AppState& state, const std::string& transfer_dir);
// Takes the pending pairing; an answer that only means "not approved yet" (or a passphrase too
// short, or words not shown yet: NOT_CONFIGURED "the other device has not seen the request yet")
// puts it back, so that the same identity can try again. On success the joined vault is
// registered, selected and open, and a vault open until then is locked.
VaultResult<VaultStatus> join_complete(AppState& state, const std::string& transfer_dir,
                                       const SecretString& new_passphrase);

}  // namespace qf::commands
