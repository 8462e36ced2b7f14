/*
 * Builds the security health report of an open vault. The decrypted credentials are sorted in one
 * pass into lists of record ids, while keyed digests group equal passwords and equal entries. The
 * resulting findings replace the stored ones in one transaction with the audit event. The last
 * breach finding joins the report only after that commit, and the counts and score are worked out
 * last.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "crypto/hashes.hpp"
#include "passwords/strength.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "src/health/health.hpp"
#include "src/sync/sync.hpp"
#include "base/unicode.hpp"
#include "src/vault/vault.hpp"

namespace qf::health {
namespace {

constexpr std::int64_t kOldSeconds = 31'622'400;     // 366 days
constexpr std::int64_t kOverdueSeconds = 2'678'400;  // 31 days

// Record ids grouped by a keyed digest under a key drawn for this run only, so that the table
// holds neither a password nor anything that could be checked against one later.
class Groups {
  public:
    // The key is held by reference, so it must outlive the object; analyze declares it before both
    // groupings.
    explicit Groups(const Key32& key) : key_(key) {}
    void add(std::string_view text, const std::string& record_id) {
        // The offered position is the index the next group would get. A first text gets 0 and a
        // second, different one gets 1; when the first comes again, the map keeps 0 and nothing is
        // added to the group list.
        auto [it, fresh] =
            positions_.try_emplace(hashes::keyed_fingerprint(key_, as_bytes(text)), groups_.size());
        if (fresh) groups_.emplace_back();
        groups_[it->second].push_back(record_id);
    }
    // The members of every group of two or more, and the number of such groups.
    std::pair<std::vector<std::string>, std::uint32_t> findings() const {
        std::vector<std::string> members;
        std::uint32_t count = 0;
        // Groups come out in the order their text was first seen. With groups {a, c}, {b} and {d,
        // e, f}, the members are a, c, d, e, f and the count is 2.
        for (const auto& group : groups_) {
            if (group.size() < 2) continue;
            ++count;
            members.insert(members.end(), group.begin(), group.end());
        }
        return {std::move(members), count};
    }

  private:
    const Key32& key_;
    std::unordered_map<std::string, std::size_t> positions_;
    std::vector<std::vector<std::string>> groups_;
};

// The Unicode lower case of a secret, in wiping storage.
SecretString lower_secret(std::string_view text) {
    std::string lower = unicode::to_lower(text);
    SecretString out(lower);
    // Lower-casing yields an ordinary string, so its whole buffer is wiped once the secret copy
    // exists.
    secure_wipe(lower.data(), lower.capacity());
    return out;
}

// An absent time never counts as old, and an age exactly equal to the limit does.
bool older_than(const std::optional<std::int64_t>& then, std::int64_t now, std::int64_t seconds) {
    return then && now - *then >= seconds;
}

}  // namespace

VaultResult<HealthReport> analyze(vault::UnlockedVault& vault) {
    // One reading serves the age checks, the report time and every finding's time.
    const clock::Reading now = clock::process_clock().now();
    const std::string generated_at = clock::format_rfc3339(now);

    auto credentials = collect_credentials(vault);
    if (!credentials) return tl::unexpected(credentials.error());

    const Key32 run_key = Key32::random();
    // Two separate groupings share the run key, so a password is never compared with an entry's
    // title key.
    Groups reuse(run_key), duplicate(run_key);
    std::vector<std::string> weak, context, old, missing_totp;
    std::uint32_t with_password = 0;
    std::unordered_set<std::string> with_password_ids;
    for (const CredentialEntry& entry : *credentials) {
        const std::optional<std::string> site = entry.url ? site_host(*entry.url) : std::nullopt;
        if (entry.password) {
            ++with_password;
            with_password_ids.insert(entry.record_id);
            const std::string_view password = entry.password->view();
            std::vector<std::string> words;
            if (entry.username) words.push_back(*entry.username);
            if (entry.url) words.push_back(*entry.url);
            words.push_back(entry.title);
            // The entry's own username, URL and title go to the estimator as context for the
            // password. Scores of 0 to 2 count as weak.
            if (strength::estimate(password, words).score < 3) weak.push_back(entry.record_id);

            const SecretString lower = lower_secret(password);
            // The username must equal the whole password, while the site label need only occur in
            // it. Ignoring case, username "Ann" matches "ANN" but not "ann1", and the site
            // "example" matches "MyExample1".
            bool matches = entry.username && lower.view() == unicode::to_lower(*entry.username);
            if (!matches && site) matches = lower.view().find(*site) != std::string_view::npos;
            if (matches) context.push_back(entry.record_id);
            reuse.add(password, entry.record_id);
            // The age is that of the record's last update, not of the password alone.
            if (older_than(vault::parse_rfc3339_unix(entry.updated_at), now.seconds, kOldSeconds)) {
                old.push_back(entry.record_id);
            }
            if (!entry.has_totp) missing_totp.push_back(entry.record_id);
        }
        const std::string key = unicode::to_lower(unicode::trim(entry.title)) + "|" +
                                (entry.username ? unicode::to_lower(*entry.username) : std::string()) + "|" +
                                site.value_or(std::string());
        duplicate.add(key, entry.record_id);
    }
    auto [reused_ids, reused_groups] = reuse.findings();
    auto [duplicate_ids, duplicate_groups] = duplicate.findings();

    // All the remaining reads come before the transaction, so a failure in one of them leaves the
    // stored findings untouched.
    auto meta = vault::read_locked_meta(vault.vault_dir);
    if (!meta) return tl::unexpected(meta.error());
    const bool backup_overdue =
        !meta->last_backup_at ||
        older_than(vault::parse_rfc3339_unix(*meta->last_backup_at), now.seconds, kOverdueSeconds);
    auto pending_devices = devices::count_devices(vault.conn, vault.vault_id, devices::kPending);
    if (!pending_devices) return tl::unexpected(pending_devices.error());
    auto open_conflicts = sync::count_open_conflicts(vault.conn, vault.vault_id);
    if (!open_conflicts) return tl::unexpected(open_conflicts.error());

    HealthReport report;
    report.generatedAt = generated_at;
    const auto add = [&](const FindingKind& kind, const std::vector<std::string>& ids, std::uint64_t count) {
        if (auto finding = make_finding(kind, count, ids, generated_at))
            report.findings.push_back(std::move(*finding));
    };
    const std::vector<std::string> none;
    add(kinds::weak_password, weak, weak.size());
    // The finding counts records, whereas the report's reused figure counts groups: three records
    // sharing one password give 3 here and 1 there. Duplicates work the same way.
    add(kinds::reused_password, reused_ids, reused_ids.size());
    add(kinds::duplicate_record, duplicate_ids, duplicate_ids.size());
    add(kinds::old_password, old, old.size());
    add(kinds::password_matches_context, context, context.size());
    add(kinds::missing_totp, missing_totp, missing_totp.size());
    if (backup_overdue) add(kinds::backup_overdue, none, 0);
    if (!meta->recovery_enabled) add(kinds::recovery_missing, none, 0);
    if (*pending_devices > 0) add(kinds::unknown_device, none, static_cast<std::uint64_t>(*pending_devices));
    if (*open_conflicts > 0) add(kinds::sync_conflict, none, static_cast<std::uint64_t>(*open_conflicts));

    {
        // The open findings are replaced, and the check recorded, together or not at all.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        // Deleting has to come before storing, or the new findings would be deleted with the old.
        if (auto deleted = delete_open_analysis_findings(vault); !deleted) return tl::unexpected(deleted.error());
        for (const HealthFinding& finding : report.findings) {
            if (auto stored = store_finding(vault, finding); !stored) return tl::unexpected(stored.error());
        }
        if (auto logged =
                audit::append(vault.audit_log(), {audit::events::health_check, "Security health check completed"});
            !logged)
            return tl::unexpected(logged.error());
        if (auto committed = tx->commit(); !committed) return tl::unexpected(committed.error());
    }

    // The last breach check's finding stays listed and counted until it is dismissed or replaced,
    // for the records that still have a password (not trashed or deleted since).
    auto breach = load_open_breach_finding(vault);
    if (!breach) return tl::unexpected(breach.error());
    std::uint32_t breached = 0;
    if (*breach) {
        HealthFinding& finding = **breach;
        // Only the report's copy is narrowed; the stored finding is not written back. Its summary
        // is rebuilt below because the number of records may have shrunk.
        std::erase_if(finding.recordIds, [&](const std::string& id) { return !with_password_ids.contains(id); });
        breached = static_cast<std::uint32_t>(finding.recordIds.size());
        if (breached > 0) {
            finding.summary = finding_summary(kinds::breached_password, breached);
            report.findings.push_back(std::move(finding));
        }
    }

    // Despite the name, this counts every collected credential that has a password, Wi-Fi and
    // server ones included.
    report.totalLogins = with_password;
    report.weak = static_cast<std::uint32_t>(weak.size());
    report.reused = reused_groups;
    report.duplicates = duplicate_groups;
    report.old = static_cast<std::uint32_t>(old.size());
    report.breached = breached;
    // Signed 64-bit arithmetic lets the sum drop below zero instead of wrapping. With 2 weak, 1
    // reused group, 1 breached, 1 duplicate group and 3 old, the score is 100 - 32 - 4 - 6 = 58.
    // Missing TOTP, context matches and the vault-wide findings cost nothing.
    const std::int64_t score = 100 - 8 * (static_cast<std::int64_t>(report.weak) + report.reused + breached) -
                               4 * static_cast<std::int64_t>(report.duplicates) -
                               2 * static_cast<std::int64_t>(report.old);
    // Thirteen weak passwords alone would give -4, which becomes 0.
    report.score = static_cast<std::uint8_t>(std::clamp<std::int64_t>(score, 0, 100));
    return report;
}

}  // namespace qf::health
