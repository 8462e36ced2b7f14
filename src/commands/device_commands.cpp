/*
 * Thin layer over the device registry: the three commands pass the already open vault and their
 * arguments on unchanged, check nothing themselves, and return the registry's result or error as
 * it comes.
 */
#include "src/commands/device_commands.hpp"

#include "src/devices/registry.hpp"

namespace qf::commands {

VaultResult<std::vector<DeviceView>> devices_list(vault::UnlockedVault& open) {
    return devices::list_devices(open);
}

VaultResult<void> device_rename(vault::UnlockedVault& open, const std::string& device_id, const std::string& name) {
    return devices::rename_device(open, device_id, name);
}

VaultResult<void> device_revoke(vault::UnlockedVault& open, const std::string& device_id,
                                const std::string& new_state) {
    return devices::revoke_device(open, device_id, new_state);
}

}  // namespace qf::commands
