// The re-authentication window: sensitive operations demand that the passphrase was given (or the
// vault opened) within the last 300 seconds.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::vault {

inline constexpr std::int64_t reauth_window_seconds = 300;

// The deadline of a window opened now: the current Unix time plus 300 seconds.
std::int64_t reauth_deadline_from_now();

// Fine while the current Unix time is at most the open vault's deadline; afterwards "REAUTH_REQUIRED".
VaultResult<void> require_recent_reauth(const UnlockedVault& vault);

// Re-checks the passphrase against the open vault's live passphrase envelopes. A match (the
// envelope's master key equals the vault's, compared in constant time) opens a new window and
// gives true; no match gives false and changes nothing: nothing is counted, written or audited.
VaultResult<bool> verify_passphrase(UnlockedVault& vault, std::string_view passphrase);

}  // namespace qf::vault
