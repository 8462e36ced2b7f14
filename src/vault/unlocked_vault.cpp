#include "src/vault/unlocked_vault.hpp"

#include <utility>

namespace qf::vault {

UnlockedVault::UnlockedVault(database::Connection conn_, std::string vault_id_, std::filesystem::path vault_dir_,
                             VaultKeys keys_, search::SearchIndex index_, std::string device_id_,
                             DeviceIdentity identity_, std::int64_t reauth_until_) noexcept
    : conn(std::move(conn_)),
      vault_id(std::move(vault_id_)),
      vault_dir(std::move(vault_dir_)),
      keys(std::move(keys_)),
      index(std::move(index_)),
      device_id(std::move(device_id_)),
      identity(std::move(identity_)),
      reauth_until(reauth_until_) {}

UnlockedVault::~UnlockedVault() {
    // Members would otherwise go in reverse order; the connection must close before anything else.
    conn = database::Connection{};
    vault_id = std::string{};
    vault_dir = std::filesystem::path{};
    secure_wipe(keys.master.data(), Key32::size);
    keys.domains.clear();
    index = search::SearchIndex{};
    device_id = std::string{};
    // `identity` is the last member left: its own destructor wipes the signing and then the
    // key-agreement secret.
}

}  // namespace qf::vault
