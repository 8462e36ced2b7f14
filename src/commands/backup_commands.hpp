// Restoring a backup through the interface: looking into one, and turning it into a new vault or
// merging it into the open one.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/app.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

// At most this many opened backups wait for their restore; a further preview drops the oldest.
inline constexpr std::size_t max_restore_sessions = 2;

// Opens the archive outside every slot and keeps it under a fresh token.
VaultResult<RestorePreview> restore_preview(AppState& state, const std::string& path,
                                            const SecretString& backup_passphrase);
// Builds the vault under "vaults/restored-{8 hex}", then locks an open vault, registers and
// selects the restored one.
VaultResult<VaultStatus> restore_to_new(AppState& state, const std::string& token);
// [applied, skipped, diverged]: written from the backup, left as they were, and changed on both
// sides (kept as they are here, the backup's version in their history).
using MergeResult = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
VaultResult<MergeResult> restore_merge(AppState& state, const std::string& token);

}  // namespace qf::commands
