#include "src/commands/backup_commands.hpp"

#include <atomic>
#include <map>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "src/backup/backup.hpp"
#include "src/commands/frame.hpp"
#include "src/commands/sessions.hpp"
#include "src/commands/status.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {
namespace {

using Sessions = std::map<std::string, Owned<backup::OpenedBackup>>;

// Takes the session of `token` out, so that it serves one restore whatever the outcome.
Owned<backup::OpenedBackup> take(AppState& state, const std::string& token) {
    return state.restore_sessions.with([&](Sessions& sessions) { return take_token(sessions, token); });
}

}  // namespace

VaultResult<RestorePreview> restore_preview(AppState& state, const std::string& path,
                                            const SecretString& backup_passphrase) {
    static std::atomic<std::uint64_t> opened_count{0};
    auto opened = backup::open_backup(path, backup_passphrase);
    if (!opened) return tl::unexpected(opened.error());
    opened->sequence = ++opened_count;
    const std::string token = uuid::new_v4_string();
    RestorePreview preview = backup::preview_of(*opened, token);
    // Each session holds a vault's master key and its whole bundle: only the newest few are kept.
    auto dropped = state.restore_sessions.with([&](Sessions& sessions) {
        return store_bounded(sessions, token, own(std::move(*opened)), max_restore_sessions);
    });
    dropped.clear();  // wiped outside the map's lock
    return preview;
}

VaultResult<VaultStatus> restore_to_new(AppState& state, const std::string& token) {
    auto session = take(state, token);
    if (!session) return tl::unexpected(VaultError::invalid_input("restore session expired"));
    const auto dir = state.data_dir / "vaults" / ("restored-" + uuid::new_v4_string().substr(0, 8));
    // Named by the local date, the day the user sees on the calendar.
    const std::string today = clock::local_date(clock::process_clock().now());
    if (auto built = backup::restore_and_register(*session, state.data_dir, dir, today); !built)
        return tl::unexpected(built.error());
    if (auto locked = lock_internal(state); !locked) return tl::unexpected(locked.error());
    state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& selected) { selected = dir; });
    return status_for(state);
}

VaultResult<MergeResult> restore_merge(AppState& state, const std::string& token) {
    auto session = take(state, token);
    if (!session) return tl::unexpected(VaultError::invalid_input("restore session expired"));
    state.touch();
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<MergeResult> {
        auto merged = backup::merge_into_current(open, *session);
        if (!merged) return tl::unexpected(merged.error());
        return MergeResult{merged->applied, merged->skipped, merged->diverged};
    });
}

}  // namespace qf::commands
