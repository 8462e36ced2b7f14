// Pairing on the device that holds the vault: the invite, the list of requests that answer this
// device's own invites, and the approval that registers the joining device and writes its grant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/pairing/invites.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/vault/vault.hpp"

namespace qf::pairing {

// Writes the invite file of a new token into {transfer}/pairing (made with missing parents), with
// the commitment to a new secret value, and remembers the token and the value in `invites` until it
// expires (expired ones are dropped); "pairing_invited".
VaultResult<PairingInvite> pair_invite(vault::UnlockedVault& open, IssuedInvites& invites,
                                       const std::filesystem::path& transfer_dir);

// The requests that answer a live invite of this device (the invite file unchanged since it was
// written) and have no grant yet, in the order the folder lists them. A folder without "pairing"
// is an empty list; a request or invite that cannot be read or does not parse is skipped. An
// invite takes the first request listed for it and no other (another request, or the same one
// in other bytes, is skipped from then on); for that request the reveal file of the invite's
// secret value is written. A failure to write it ends the listing with its error, except for a
// folder under the reveal's name, which skips that request only.
VaultResult<std::vector<PairingRequestView>> pending_requests(vault::UnlockedVault& open, const IssuedInvites& invites,
                                                              const std::filesystem::path& transfer_dir);

// Approves the request of `token` whose bytes hash to `request_hash` (as listed, so the one its
// invite is bound to): the new trusted device row, the grant file and "device_paired" in one
// transaction, and the invite is used up (taken out of `invites`).
// The grant carries the vault's keys sealed under the pairing key; its device rows carry no
// sealed secret and no "this device" mark. Refusals, before anything is written: the token rule;
// INVALID_INPUT for an invite this device did not issue or that has expired, and "device name must
// be 1-80 characters"; NOT_CONFIGURED "join request not found"; INVALID_INPUT "the join request
// changed after you verified it — approval refused" (also for a request the invite is not bound
// to); IMPORT_MALFORMED "request file"; VAULT_CORRUPT "exchange key must be 32 bytes";
// INVALID_INPUT "the grant cannot be written: a folder is in its place ..." while a folder stands
// under the grant's name.
VaultResult<void> pair_approve(vault::UnlockedVault& open, IssuedInvites& invites, const std::filesystem::path& transfer_dir,
                               std::string_view token, std::string_view device_name,
                               std::string_view request_hash);

}  // namespace qf::pairing
