// The vault's registry of the devices that hold it: the list shown to the user, renaming, the
// withdrawal of trust, and the two checks the synchronisation run makes on an object's author.
// The registry is local to each device and never travels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "crypto/device.hpp"
#include "src/database/database.hpp"
#include "src/vault/vault.hpp"

namespace qf::devices {

// The trust states, exactly as stored.
inline constexpr std::string_view kTrusted = "trusted";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kLost = "lost";
inline constexpr std::string_view kCompromised = "compromised";
inline constexpr std::string_view kPending = "pending";

// The name shown for a device whose sealed name is missing or does not open.
inline constexpr std::string_view kUnnamedDevice = "Device";

// The associated data of a device's sealed name: ("vault", vault id), ("device_name", device id).
Bytes device_name_aad(std::string_view vault_id, std::string_view device_id);
// The associated data of a device's sealed secret keys: ("vault", vault id), ("device_secret", device id).
Bytes device_secret_aad(std::string_view vault_id, std::string_view device_id);

// A device row as it is first written: trusted and approved at `now`, never seen, never revoked.
struct NewDevice {
    std::string_view id;
    std::string_view vault_id;
    ByteView sealed_name;
    std::string_view platform;
    DevicePublic public_keys;
    // Only the own device keeps its sealed secret keys, and only its row is marked as the own one.
    std::optional<ByteView> sealed_secret;
    std::string_view now;
};
VaultResult<void> insert_device(database::Connection& db, const NewDevice& device);

// The own device of the vault (marked, never revoked): its id and sealed secret keys (empty when
// the row holds none). VAULT_CORRUPT "self device missing" when there is none.
struct SelfDeviceRow {
    std::string id;
    Bytes sealed_secret;
};
VaultResult<SelfDeviceRow> self_device(database::Connection& db, std::string_view vault_id);

// Makes `device_id` the own device with its sealed secret keys, provided its row carries these
// public keys; every other row loses its secret and its mark. VAULT_CORRUPT "the grant does not
// name this device" when no row matches.
VaultResult<void> claim_own_device(database::Connection& db, std::string_view vault_id, std::string_view device_id,
                                   const DevicePublic& public_keys, ByteView sealed_secret);

// How many devices of the vault are in that trust state.
VaultResult<std::uint32_t> count_devices(database::Connection& db, std::string_view vault_id,
                                         std::string_view trust_state);

// The rule for every device label that enters the registry, a name a person gives or the platform
// a joining device reports: White_Space trimmed at both ends, then 1 to 80 characters of UTF-8,
// none a control character (C0, DEL, C1) or a bidirectional embedding, override or isolate, which
// would make a row read as something else. Returns the trimmed label; the refusals are INVALID_INPUT
// "<what> must be 1-80 characters" and "<what> must not contain control or text-direction characters".
VaultResult<std::string_view> device_label(std::string_view text, std::string_view what = "device name");

// Every device of the open vault, oldest first (created_at ascending). A name that does not open
// shows as "Device"; any database failure (a NULL public key included) fails the whole list.
VaultResult<std::vector<DeviceView>> list_devices(vault::UnlockedVault& open);

// Seals the name that passes device_label for that device. Any device may be renamed, the own
// one included; no audit event. Unknown id or another vault's: DEVICE_NOT_FOUND.
VaultResult<void> rename_device(vault::UnlockedVault& open, std::string_view device_id, std::string_view name);

// Moves another device to "revoked", "lost" or "compromised" and stamps revoked_at, with the
// "device_revoked" audit event in the same transaction. The own device cannot be revoked.
VaultResult<void> revoke_device(vault::UnlockedVault& open, std::string_view device_id, std::string_view new_state);

// Yes only for a row of this vault in state "trusted" that was never revoked; an unknown id is no.
VaultResult<bool> is_device_trusted(database::Connection& db, std::string_view vault_id, std::string_view device_id);

// The stored public keys of that device, unchecked (signature verification refuses bad lengths).
VaultResult<DevicePublic> device_public(database::Connection& db, std::string_view vault_id,
                                        std::string_view device_id);

// A device this vault withdrew trust from, as the other devices are told of it.
struct Revocation {
    std::string device_id;
    std::string state;       // "revoked", "lost" or "compromised"
    std::string revoked_at;  // RFC 3339
};

// Every other device of the vault whose trust was withdrawn.
VaultResult<std::vector<Revocation>> revocations(database::Connection& db, std::string_view vault_id);

// The ids of every other device of the vault trusted now, in ascending order.
VaultResult<std::vector<std::string>> trusted_devices(database::Connection& db, std::string_view vault_id);

// Whether that device's row says its trust was withdrawn; an unknown id is no.
VaultResult<bool> is_device_revoked(database::Connection& db, std::string_view vault_id, std::string_view device_id);

// This device learnt from another that it was revoked: its own row takes that state and time, with a
// "device_revoked" audit event in the same transaction. The own device never returns to "trusted".
VaultResult<void> accept_own_revocation(vault::UnlockedVault& open, std::string_view state,
                                        std::string_view revoked_at);

// Whether the text is one of the three states of a withdrawn trust.
bool is_revoked_state(std::string_view state) noexcept;

}  // namespace qf::devices
