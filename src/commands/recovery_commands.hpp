// Opening the selected vault with a recovery package when its passphrase is lost; an emergency
// package opens it the same way.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/app.hpp"

namespace qf::commands {

// Locks an open vault, then opens the selected one with the package (its passphrase replaced by
// `new_passphrase`) and puts it in the slot. "NO_VAULT" when nothing is selected; a failed recovery
// leaves the vault locked. The selection and the registry stay as they are.
VaultResult<VaultStatus> recovery_unlock(AppState& state, const std::string& package_path,
                                         const SecretString& recovery_passphrase,
                                         const SecretString& new_passphrase);

// As recovery_unlock, with an emergency package and the recipient identity file's text.
VaultResult<VaultStatus> emergency_unlock(AppState& state, const std::string& package_path,
                                          const SecretString& recipient_identity_json,
                                          const SecretString& new_passphrase);

}  // namespace qf::commands
