// The open vault: its database connection and every key needed to work on it, owned by the
// application state while the vault is unlocked and borrowed by each operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "crypto/device.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/search/search.hpp"
#include "src/vault/key_hierarchy.hpp"

namespace qf::vault {

struct UnlockedVault {
    database::Connection conn;
    std::string vault_id;
    std::filesystem::path vault_dir;
    VaultKeys keys;
    search::SearchIndex index;
    std::string device_id;
    DeviceIdentity identity;
    // Operations that demand recent re-authentication are allowed while the Unix time is at most this.
    std::int64_t reauth_until = 0;

    UnlockedVault(database::Connection conn, std::string vault_id, std::filesystem::path vault_dir, VaultKeys keys,
                  search::SearchIndex index, std::string device_id, DeviceIdentity identity,
                  std::int64_t reauth_until) noexcept;
    // The vault's audit log as this device writes to it, under the audit domain key.
    audit::Log audit_log() noexcept { return {conn, vault_id, &keys.domain(Domain::Audit), device_id}; }

    UnlockedVault(UnlockedVault&&) noexcept = default;
    UnlockedVault& operator=(UnlockedVault&&) = delete;
    UnlockedVault(const UnlockedVault&) = delete;
    UnlockedVault& operator=(const UnlockedVault&) = delete;
    // Releases the parts in field order: the connection is closed first, then the texts, the
    // master key and the domain keys are wiped, the index and the device id go, and the device's
    // secret keys are wiped last.
    ~UnlockedVault();
};

}  // namespace qf::vault
