// The findings of the health report: the eleven kinds with their severities and summary texts,
// building one finding, and the sealed rows of security_findings that hold them.
//
// Stored row: id, vault_id, finding_type and severity in plain text; record_ids_enc and summary_enc
// sealed under the "audit" domain key, the ids as a compact JSON array with ("vault"), ("finding",
// "record_ids") and the summary with ("vault"), ("finding_summary", finding id); detected_at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::health {

using qf::HealthFinding;
using qf::HealthReport;

struct FindingKind {
    std::string_view type;
    std::string_view severity;
    std::string_view summary;      // "{}" stands for the count
    bool vault_level;              // about the vault as a whole: built with no records
    std::string_view summary_one;  // the text for a count of 1 (the plural text when empty)
};

namespace kinds {
inline constexpr FindingKind weak_password{"weak_password", "high", "{} weak passwords", false, "1 weak password"};
inline constexpr FindingKind reused_password{"reused_password", "high", "{} records share a password", false,
                                             "1 record shares a password"};
inline constexpr FindingKind duplicate_record{"duplicate_record", "medium", "{} duplicate records", false,
                                              "1 duplicate record"};
inline constexpr FindingKind old_password{"old_password", "low", "{} passwords unchanged for over a year", false,
                                          "1 password unchanged for over a year"};
inline constexpr FindingKind password_matches_context{"password_matches_context", "high",
                                                      "{} passwords contain the username or site", false,
                                                      "1 password contains the username or site"};
inline constexpr FindingKind missing_totp{"missing_totp", "low", "{} logins without two-factor secret", false,
                                          "1 login without two-factor secret"};
inline constexpr FindingKind backup_overdue{"backup_overdue", "medium",
                                            "No encrypted backup in the last 30 days", true, ""};
inline constexpr FindingKind recovery_missing{"recovery_missing", "medium", "No recovery package configured",
                                              true, ""};
inline constexpr FindingKind unknown_device{"unknown_device", "high", "{} devices awaiting approval", true,
                                            "1 device awaiting approval"};
inline constexpr FindingKind sync_conflict{"sync_conflict", "medium", "{} unresolved sync conflicts", true,
                                           "1 unresolved sync conflict"};
inline constexpr FindingKind breached_password{"breached_password", "critical",
                                               "{} passwords found in the local breach dataset", false,
                                               "1 password found in the local breach dataset"};
}  // namespace kinds

// A finding with a new id, or none when `record_ids` is empty and the kind is about records.
std::optional<HealthFinding> make_finding(const FindingKind& kind, std::uint64_t count,
                                          const std::vector<std::string>& record_ids,
                                          std::string_view detected_at);

// The record_ids_enc value of a finding.
VaultResult<Bytes> seal_record_ids(const vault::UnlockedVault& vault,
                                   const std::vector<std::string>& record_ids);

// The two sealed columns of a finding's row.
struct SealedFinding {
    Bytes record_ids;
    Bytes summary;
};
VaultResult<SealedFinding> seal_finding(const vault::UnlockedVault& vault, const HealthFinding& finding);

// Inserts the finding's row (its seven columns) as a statement of its own.
VaultResult<void> insert_finding(vault::UnlockedVault& vault, const HealthFinding& finding,
                                 const SealedFinding& sealed);
// seal_finding, then insert_finding.
VaultResult<void> store_finding(vault::UnlockedVault& vault, const HealthFinding& finding);

// The vault's newest breached_password finding that is neither resolved nor dismissed, its record
// ids opened; the summary is left empty for the caller to write for the records that still count.
VaultResult<std::optional<HealthFinding>> load_open_breach_finding(vault::UnlockedVault& vault);

// The summary of a finding of that kind with that count.
std::string finding_summary(const FindingKind& kind, std::uint64_t count);

// Deletes the vault's open findings (neither resolved nor dismissed) of every type but
// breached_password, in one transaction: those belong to the breach check, which replaces them itself.
VaultResult<void> delete_open_analysis_findings(vault::UnlockedVault& vault);

// Deletes the vault's breached_password findings that are not dismissed.
VaultResult<void> delete_undismissed_breach_findings(vault::UnlockedVault& vault);

// Sets dismissed_at to now on the vault's finding with that id (again, when it was dismissed
// before). "RECORD_NOT_FOUND" when the vault has no such finding.
VaultResult<void> dismiss_finding(vault::UnlockedVault& vault, std::string_view finding_id);

}  // namespace qf::health
