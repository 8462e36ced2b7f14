// Changing the passphrase and upgrading the key derivation: the master key the open vault holds is
// sealed in a new passphrase envelope and the live ones are retired (their sealed key destroyed),
// in one transaction. Nothing else changes; OS unlock and recovery envelopes keep working.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/kdf.hpp"
#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::vault {

// The passphrase rule: a vault's passphrase, and a backup's, holds at least this many characters,
// counted as Unicode scalar values (not bytes, not UTF-16 units).
inline constexpr std::size_t min_passphrase_length = 8;

// INVALID_INPUT "<what> must be at least <minimum> characters" when `passphrase` holds fewer
// Unicode scalar values than `minimum`. `what` names the passphrase as the refusal shows it
// ("passphrase", "backup passphrase", "recovery passphrase").
VaultResult<void> check_passphrase_length(std::string_view passphrase, std::string_view what = "passphrase",
                                          std::size_t minimum = min_passphrase_length);

// The new passphrase must meet the passphrase rule. A current passphrase that opens no live envelope
// is "INVALID_PASSPHRASE" (0 seconds; nothing counted). A match renews the re-authentication window
// even when a later step fails. Raises vault_meta.key_derivation_version by 1.
VaultResult<void> change_passphrase(UnlockedVault& vault, std::string_view current,
                                    std::string_view new_passphrase, KdfParams params);

// The change with the same passphrase under the default parameters, then a "kdf_upgraded" event;
// it re-seals even when the live envelope already uses the defaults.
VaultResult<void> upgrade_kdf(UnlockedVault& vault, std::string_view passphrase);

}  // namespace qf::vault
