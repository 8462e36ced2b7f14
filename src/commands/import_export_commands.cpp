#include "src/commands/import_export_commands.hpp"

#include <utility>

#include "src/commands/frame.hpp"
#include "src/commands/sessions.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::commands {
namespace {

using Sessions = std::map<std::string, Owned<import_export::PendingImport>>;

VaultError session_expired() { return VaultError::invalid_input("import session expired"); }

// Takes the session of `token` out, so that it serves one commit whatever the outcome.
Owned<import_export::PendingImport> take_session(AppState& state, const std::string& token) {
    return state.import_sessions.with([&](Sessions& sessions) { return take_token(sessions, token); });
}

}  // namespace

VaultResult<ImportPreview> import_preview(AppState& state, const std::string& format, const std::string& path) {
    auto made = with_open_vault(state, [&](vault::UnlockedVault& open) { return import_export::preview(open, format, path); });
    if (!made) return tl::unexpected(made.error());
    ImportPreview& preview = made->first;
    const std::string vault_id = made->second.vault_id;
    auto dropped = state.import_sessions.with([&](Sessions& sessions) {
        return store_bounded(sessions, preview.token, own(std::move(made->second)),
                             import_export::max_import_sessions);
    });
    dropped.clear();
    // A lock that came between the preview and the storing forgot the sessions before this one
    // was in: it goes now, with the file it keeps, as it would have gone with the lock.
    const bool still_open = state.vault.with(
        [&](Owned<vault::UnlockedVault>& slot) { return slot && slot->vault_id == vault_id; });
    if (!still_open) {
        (void)take_session(state, preview.token);  // wiped here, outside the map's lock
        return tl::unexpected(VaultError(ErrorCode::VaultLocked));
    }
    return std::move(preview);
}

VaultResult<ImportResult> import_commit(AppState& state, const std::string& token, const std::string& dedupe_action,
                                        const std::optional<std::string>& folder_id) {
    auto session = take_session(state, token);
    if (!session) return tl::unexpected(session_expired());
    auto action = import_export::parse_dedupe_action(dedupe_action);
    if (!action) return tl::unexpected(action.error());
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<ImportResult> {
        // A session of another vault (stored in a race with that vault's lock, or taken just
        // before another vault was opened over its own) writes nothing into this one.
        if (open.vault_id != session->vault_id) return tl::unexpected(session_expired());
        return import_export::import_commit(open, std::move(*session), *action, folder_id);
    });
}

VaultResult<std::uint32_t> export_plaintext(vault::UnlockedVault& open, const std::string& format,
                                            const std::string& dest_path, std::optional<bool> include_high_risk) {
    const bool high_risk = include_high_risk.value_or(false);
    if (auto g = check_gate(Gate::ReauthForExport, open, AppState::now(), high_risk); !g)
        return tl::unexpected(g.error());
    if (format == "csv") return import_export::export_csv_logins(open, dest_path, high_risk);
    if (format == "json") return import_export::export_json(open, dest_path, high_risk);
    if (format == "markdown") return import_export::export_markdown(open, dest_path, high_risk);
    return tl::unexpected(VaultError::invalid_input("unknown export format " + format));
}

}  // namespace qf::commands
