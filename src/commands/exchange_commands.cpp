/*
 * Carries out imports in two steps and plaintext exports in one. import_preview builds the pending
 * import while the vault slot is held, then parks it in the state's session map under the
 * preview's token; import_commit takes it out by that token and applies it to the open vault. The
 * slot and the map are locked one after the other, not nested.
 */
#include "src/commands/exchange_commands.hpp"

#include <utility>

#include "src/commands/frame.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::commands {
namespace {

using Sessions = std::map<std::string, Owned<import_export::PendingImport>>;

// Stores the session under its token; beyond the limit the oldest sessions go (their drafts hold
// plaintext secrets, so they are not kept without bound). The dropped ones are handed back to be
// released after the map's lock.
std::vector<Owned<import_export::PendingImport>> store_session(Sessions& sessions, const std::string& token,
                                                               Owned<import_export::PendingImport> pending) {
    std::vector<Owned<import_export::PendingImport>> dropped;
    // An entry with the same token goes first: emplace would leave it in place and discard the new
    // session, and it would count towards the limit below.
    if (auto it = sessions.find(token); it != sessions.end()) {
        dropped.push_back(std::move(it->second));
        sessions.erase(it);
    }
    // Stops one below the limit to leave room for the new entry: were the limit 4 with 4 stored,
    // one goes and the map ends at 4 again.
    while (sessions.size() >= import_export::max_import_sessions) {
        auto oldest = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            // The map is ordered by token, so age has to be found by scanning for the lowest
            // sequence.
            if (it->second->sequence < oldest->second->sequence) oldest = it;
        }
        dropped.push_back(std::move(oldest->second));
        sessions.erase(oldest);
    }
    sessions.emplace(token, std::move(pending));
    return dropped;
}

}  // namespace

VaultResult<ImportPreview> import_preview(AppState& state, const std::string& format, const std::string& path) {
    auto made = with_open_vault(state, [&](vault::UnlockedVault& open) { return import_export::preview(open, format, path); });
    if (!made) return tl::unexpected(made.error());
    ImportPreview& preview = made->first;
    auto dropped = state.import_sessions.with([&](Sessions& sessions) {
        return store_session(sessions, preview.token, own(std::move(made->second)));
    });
    dropped.clear();
    return std::move(preview);
}

VaultResult<ImportResult> import_commit(AppState& state, const std::string& token, const std::string& dedupe_action,
                                        const std::optional<std::string>& folder_id) {
    // Taking the session out under the lock lets one of two simultaneous commits have it. It is
    // used up even if the action is invalid, the vault is locked or the commit fails; another try
    // needs a new preview.
    auto session = state.import_sessions.with([&](Sessions& sessions) -> Owned<import_export::PendingImport> {
        auto it = sessions.find(token);
        if (it == sessions.end()) return {};
        auto value = std::move(it->second);
        sessions.erase(it);
        return value;
    });
    if (!session) return tl::unexpected(VaultError::invalid_input("import session expired"));
    auto action = import_export::parse_dedupe_action(dedupe_action);
    if (!action) return tl::unexpected(action.error());
    return with_open_vault(state, [&](vault::UnlockedVault& open) {
        return import_export::commit(open, std::move(*session), *action, folder_id);
    });
}

VaultResult<std::uint32_t> export_plaintext(vault::UnlockedVault& open, const std::string& format,
                                            const std::string& dest_path, std::optional<bool> include_high_risk) {
    const bool high_risk = include_high_risk.value_or(false);
    // Asking for high-risk data applies the gate even with reauthForExport off, and an absent flag
    // counts as false. The gate runs before the format is looked at, so a closed window is
    // reported ahead of an unknown format.
    if (auto g = check_gate(Gate::ReauthForExport, open, AppState::now(), high_risk); !g)
        return tl::unexpected(g.error());
    if (format == "csv") return import_export::export_csv_logins(open, dest_path, high_risk);
    if (format == "json") return import_export::export_json(open, dest_path, high_risk);
    if (format == "markdown") return import_export::export_markdown(open, dest_path, high_risk);
    return tl::unexpected(VaultError::invalid_input("unknown export format " + format));
}

}  // namespace qf::commands
