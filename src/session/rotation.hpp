// Re-keying an open vault: a new master key over the same domain keys, and new per-record content
// keys in resumable batches whose progress lives in rotation_state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/contract.hpp"
#include "crypto/kdf.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::session::rotation {

inline constexpr std::string_view record_keys_task = "record_keys";
inline constexpr std::size_t max_batch = 500;

// One run of a rotation as reported to the interface.
struct RotationStatus {
    std::string task;
    std::string status;  // "running" or "done"
    std::int64_t total = 0;
    std::int64_t done = 0;

    bool operator==(const RotationStatus&) const = default;
};

}  // namespace qf::session::rotation

namespace qf::contracts {
// {"task","status","total","done"}, in this order.
template <>
inline constexpr auto contract<session::rotation::RotationStatus> =
    Contract{"RotationStatus", F("task", &session::rotation::RotationStatus::task),
             F("status", &session::rotation::RotationStatus::status),
             F("total", &session::rotation::RotationStatus::total),
             F("done", &session::rotation::RotationStatus::done)};
}  // namespace qf::contracts

namespace qf::session::rotation {

// Replaces the master key. The passphrase must open a live passphrase envelope to the vault's
// master key ("INVALID_PASSPHRASE", 0 seconds, otherwise; nothing changes). In one transaction every
// live domain-key row (each version with its own key) is re-wrapped under the new key, every live
// envelope of every type is retired with its sealed key destroyed, one new passphrase envelope
// (`params`) is stored, recovery is switched off and the rotation status set to
// "master_rotated". Only after the commit does the open vault take the new key; then
// "master_key_rotated" is audited.
VaultResult<void> rotate_master(vault::UnlockedVault& vault, std::string_view passphrase, KdfParams params);

// One batch (clamped to 1..500 records, in id order) of the record-key run: continues the open run
// or starts one. Each record gets a new content key, its field labels and values re-sealed, its
// revision raised and its synchronisation queue row set pending at that revision, in a transaction
// of its own. A batch that is not full ends the run ("done", "record_keys_rotated" audited).
VaultResult<RotationStatus> rotate_record_keys(vault::UnlockedVault& vault, std::size_t batch_size);

// The most recently started run of any task, or none when the vault never rotated.
VaultResult<std::optional<RotationStatus>> rotation_status(vault::UnlockedVault& vault);

}  // namespace qf::session::rotation
