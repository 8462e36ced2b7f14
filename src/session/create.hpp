// Creating a vault: a directory with its database, key hierarchy, own device and first audit
// event, returned open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/kdf.hpp"
#include "base/error.hpp"
#include "src/vault/vault.hpp"

namespace qf::session {

// The platform this program runs on, as devices record it.
#if defined(__APPLE__)
inline constexpr std::string_view platform_label = "macos";
#else
inline constexpr std::string_view platform_label = "linux";
#endif

// The name a new vault gives this device: the machine's host name when it is 1 to 80 printable ASCII
// characters (what host names are), else "This device (<platform>)". Renamable like any device.
std::string device_name_from_host(std::string_view host_name);
// The same over this machine's host name (gethostname).
std::string this_device_name();


// Creates the vault in `vault_dir` (made with missing parents; folders the call creates are 0700,
// "vault.db" and its journal files 0600) and returns it open, with the re-authentication window
// open for 300 seconds. The passphrase must meet the passphrase rule (vault::check_passphrase_length);
// `params` are the passphrase envelope's Argon2id parameters, held to the derivation policy (the
// command layer passes kdf::default_params()). A failure before the vault's rows are committed removes the "vault.db"
// this call made, so a new attempt in the same place is not refused.
VaultResult<vault::UnlockedVault> create_vault(const std::filesystem::path& vault_dir,
                                               std::string_view display_name, std::string_view passphrase,
                                               const KdfParams& params);

}  // namespace qf::session
