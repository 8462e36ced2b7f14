/*
 * Forwards each health command to the health module with the vault the caller already holds open,
 * adding no checks or state, so results and errors pass through unchanged.
 */
#include "src/commands/health_commands.hpp"

#include "src/health/health.hpp"

namespace qf::commands {

VaultResult<HealthReport> health_analyze(vault::UnlockedVault& open) {
    return health::analyze(open);
}

VaultResult<void> health_dismiss(vault::UnlockedVault& open, const std::string& finding_id) {
    return health::dismiss_finding(open, finding_id);
}

VaultResult<HealthReport> breach_check_local(vault::UnlockedVault& open, const std::string& dataset_dir) {
    return health::breach_check_local(open, dataset_dir);
}

}  // namespace qf::commands
