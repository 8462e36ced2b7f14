// The device registry commands: the list, renaming a device and withdrawing trust from one.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

VaultResult<std::vector<DeviceView>> devices_list(vault::UnlockedVault& open);
VaultResult<void> device_rename(vault::UnlockedVault& open, const std::string& device_id, const std::string& name);
VaultResult<void> device_revoke(vault::UnlockedVault& open, const std::string& device_id,
                                const std::string& new_state);

}  // namespace qf::commands
