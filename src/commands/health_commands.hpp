// The password-health commands: the report, the dismissal of a finding and the offline breach
// check against a local dataset directory.
#pragma once

#include <string>

#include "contracts/views.hpp"
#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

VaultResult<HealthReport> health_analyze(vault::UnlockedVault& open);
VaultResult<void> health_dismiss(vault::UnlockedVault& open, const std::string& finding_id);
VaultResult<HealthReport> breach_check_local(vault::UnlockedVault& open, const std::string& dataset_dir);

}  // namespace qf::commands
