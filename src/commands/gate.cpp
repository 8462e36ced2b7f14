// The re-authentication gate of the commands that export or destroy data.
#include "src/commands/frame.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

VaultResult<void> check_gate(Gate gate, vault::UnlockedVault& open, std::int64_t now, bool flag) {
    if (gate == Gate::None) return {};
    bool reauth_for_export = true;
    if (gate == Gate::ReauthForExport) {
        // A failure to read the settings is the command's answer; a document that does not parse
        // gives the defaults, whose reauthForExport is on.
        auto settings = vault::load_settings(open.conn, open.vault_id);
        if (!settings) return tl::unexpected(settings.error());
        reauth_for_export = settings->reauthForExport;
    }
    if (!gate_applies(gate, reauth_for_export, flag)) return {};
    if (reauth_window_closed(now, open.reauth_until))
        return tl::unexpected(VaultError(ErrorCode::ReauthRequired));
    return {};
}

}  // namespace qf::commands
