#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>


#include "crypto/hashes.hpp"
#include "base/clock.hpp"
#include "src/audit/audit.hpp"
#include "base/files.hpp"
#include "src/health/health.hpp"
#include "base/unicode.hpp"
#include "src/vault/vault.hpp"

namespace qf::health {
namespace {

constexpr std::size_t kPrefixLength = 5;
constexpr std::size_t kSuffixLength = 35;

bool is_upper_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The credentials waiting on one range file: their positions in the credential list and the 35
// hash digits each looks for.
struct Pending {
    std::size_t position;
    SecretString suffix;
};

// Reads the range file of `prefix` once and marks every pending credential whose suffix it lists.
// A file that does not exist lists nothing; one that exists but cannot be read is an error.
VaultResult<void> scan_range_file(const std::filesystem::path& dir, std::string_view prefix,
                                  const std::vector<Pending>& pending, std::vector<bool>& matched) {
    // The name is built only from the five hexadecimal digits of a digest computed here.
    if (prefix.size() != kPrefixLength || !is_upper_hex(prefix))
        return tl::unexpected(VaultError::internal("range prefix"));
    const std::filesystem::path file = dir / (std::string(prefix) + ".txt");
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (error) return tl::unexpected(errors::from_io(error));

    auto bytes = files::read_capped(file, max_range_file_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    if (!*bytes) return tl::unexpected(files::larger_than(max_range_file_bytes));
    const std::string_view text = as_text(**bytes);
    if (!is_valid_utf8(text))
        return tl::unexpected(errors::from_io(std::make_error_code(std::errc::illegal_byte_sequence)));

    std::size_t left = pending.size();
    for (std::size_t start = 0; start < text.size() && left > 0;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line = unicode::trim(line.substr(0, line.find(':')));
        if (line.size() != kSuffixLength) continue;
        for (const Pending& p : pending) {
            if (matched[p.position] || !equal_ignoring_ascii_case(line, p.suffix.view())) continue;
            matched[p.position] = true;
            --left;
        }
    }
    return {};
}

}  // namespace

VaultResult<HealthReport> breach_check_local(vault::UnlockedVault& vault, std::string_view dataset_dir) {
    std::error_code error;
    const bool usable = dataset_dir.find('\0') == std::string_view::npos &&
                        std::filesystem::is_directory(std::filesystem::path(dataset_dir), error);
    if (!usable) return tl::unexpected(VaultError::not_configured("breach dataset directory not found"));
    const std::filesystem::path dir(dataset_dir);

    auto credentials = collect_credentials(vault);
    if (!credentials) return tl::unexpected(credentials.error());

    // Credentials grouped by range file, so that each file is read once however many passwords
    // share its prefix; the matches are then listed in credential order.
    std::map<std::string, std::vector<Pending>> by_prefix;
    for (std::size_t i = 0; i < credentials->size(); ++i) {
        const auto& password = (*credentials)[i].password;
        if (!password) continue;
        std::string hex = hashes::sha1_hex_upper(password->bytes());
        const SecretString digest(hex);
        secure_wipe(hex.data(), hex.size());
        by_prefix[std::string(digest.view().substr(0, kPrefixLength))].push_back(
            {i, SecretString(digest.view().substr(kPrefixLength))});
    }
    std::vector<bool> matched(credentials->size(), false);
    for (const auto& [prefix, pending] : by_prefix) {
        if (auto scanned = scan_range_file(dir, prefix, pending, matched); !scanned) {
            return tl::unexpected(scanned.error());
        }
    }
    std::vector<std::string> matched_ids;
    for (std::size_t i = 0; i < credentials->size(); ++i) {
        if (matched[i]) matched_ids.push_back((*credentials)[i].record_id);
    }
    const std::uint32_t matches = static_cast<std::uint32_t>(matched_ids.size());

    const std::string detected_at = clock::now_rfc3339();
    {
        // The breached finding replaces the earlier one together with the check's event.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        // A check without matches clears the earlier finding too: its passwords are no longer listed.
        if (auto deleted = delete_undismissed_breach_findings(vault); !deleted)
            return tl::unexpected(deleted.error());
        if (auto finding = make_finding(kinds::breached_password, matches, matched_ids, detected_at)) {
            if (auto stored = store_finding(vault, *finding); !stored) return tl::unexpected(stored.error());
        }
        if (auto logged = audit::append(vault.audit_log(), {.type = audit::events::breach_check_local,
                                                            .summary = "Local breached-password check completed",
                                                            .details = audit::Details(audit_details::BreachCheck{matches})});
            !logged)
            return tl::unexpected(logged.error());
        if (auto committed = tx->commit(); !committed) return tl::unexpected(committed.error());
    }

    // The analysis leaves breached_password findings alone, so the one stored above outlives it,
    // and lists and counts it in the report.
    return analyze(vault);
}

}  // namespace qf::health
