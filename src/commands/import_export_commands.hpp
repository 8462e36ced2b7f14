// The import and export commands: the preview that keeps its parsed rows as an import session,
// the commit that consumes one, and the plaintext export behind the re-authentication window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/app.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

VaultResult<ImportPreview> import_preview(AppState& state, const std::string& format, const std::string& path);
VaultResult<ImportResult> import_commit(AppState& state, const std::string& token, const std::string& dedupe_action,
                                        const std::optional<std::string>& folder_id);
VaultResult<std::uint32_t> export_plaintext(vault::UnlockedVault& open, const std::string& format,
                                            const std::string& dest_path, std::optional<bool> include_high_risk);

}  // namespace qf::commands
