// Password health of an open vault: the security report with its stored findings, the dismissal of
// a finding, and the offline check of the passwords against a local breached-password dataset.
// Everything runs in memory on this device; no password or hash of one is stored or sent.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "src/health/credentials.hpp"
#include "src/health/findings.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::health {

// Checks every credential (weak, reused, old, matching its user name or site, without a one-time
// password; duplicate entries) and the vault as a whole (backup age, recovery, devices awaiting
// approval, open conflicts); replaces the vault's open findings with the new ones, except those of
// the breach check, records "health_check" and returns the report. Findings that the user
// dismissed stay stored; the report holds the findings of this run and, last, the open finding of
// the latest breach check for the records that still have a password, which `breached` counts and
// the score weighs as it weighs a weak password.
VaultResult<HealthReport> analyze(vault::UnlockedVault& vault);

// Passwords whose SHA-1 is listed in the dataset directory (range files: "<5 hex>.txt", lines of
// the 35 remaining hex digits and an optional ":count") become one breached_password finding,
// which replaces the vault's earlier one that was not dismissed (a check without matches removes
// that one) and stays stored past the analysis that follows; "breach_check_local" is recorded,
// and the report of that analysis, which lists and counts the finding, is returned. Each range
// file is read at most once. "NOT_CONFIGURED" ("breach dataset directory not found") when the
// directory does not exist; a range file that exists but cannot be read (not a regular file, a
// symlink, over `max_range_file_bytes`, not UTF-8, refused by the system) fails the check before
// anything is written.
VaultResult<HealthReport> breach_check_local(vault::UnlockedVault& vault, std::string_view dataset_dir);

// Far above the largest range file of the full dataset (about 2,000 lines of 40 bytes).
inline constexpr std::uint64_t max_range_file_bytes = 8u << 20;

}  // namespace qf::health
