// The unlock back-off: how long an unlock attempt must wait after repeated failures, and the
// counting of failed attempts in the vault's own row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::vault {

// The wait after `failed_attempts` counted failures: 0 below 3, then 2^(n-2) seconds, saturating
// instead of overflowing, capped at 60.
std::uint32_t unlock_delay_seconds(std::uint32_t failed_attempts) noexcept;

// The seconds an attempt must still wait now. The wait ends `unlock_delay_seconds` after the last
// counted failure, and is never longer than that delay, even when the stored time of the failure
// lies in the future (the clock was set back). A missing row or a database failure is "INTERNAL".
VaultResult<std::uint32_t> check_unlock_delay(database::Connection& db, std::string_view vault_id);

// Counts one failed unlock in a single update (the counter is raised by the database, not read and
// written back) and returns the new count.
VaultResult<std::uint32_t> record_failed_unlock(database::Connection& db, std::string_view vault_id);

// Holds the right to make one unlock attempt on a vault: from the back-off check to the record of
// the outcome no other attempt on it runs, in this process or another, so parallel attempts cannot
// all pass one check before any failure is counted. Released when dropped.
class UnlockAttempt {
  public:
    // Waits for the attempts already running on the vault in `vault_dir` to end.
    static VaultResult<UnlockAttempt> begin(const std::filesystem::path& vault_dir);
    UnlockAttempt(UnlockAttempt&& other) noexcept;
    UnlockAttempt& operator=(UnlockAttempt&&) = delete;
    UnlockAttempt(const UnlockAttempt&) = delete;
    UnlockAttempt& operator=(const UnlockAttempt&) = delete;
    ~UnlockAttempt();

  private:
    UnlockAttempt(std::unique_lock<std::mutex> in_process, int fd) noexcept
        : in_process_(std::move(in_process)), fd_(fd) {}
    std::unique_lock<std::mutex> in_process_;
    int fd_ = -1;  // the vault folder, locked with flock; -1 where the file system has no such locks
};

// Unix seconds of an RFC 3339 text ("2026-01-02T03:04:05Z", with optional fraction and offset),
// or none when the text does not parse.
std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text) noexcept;

}  // namespace qf::vault
