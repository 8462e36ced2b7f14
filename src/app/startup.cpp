#include "src/app/startup.hpp"

#include <utility>

#include "src/backup/backup.hpp"
#include "src/vault/vault.hpp"

namespace qf::startup {
namespace {

class StatePort : public autolock::Port {
  public:
    StatePort(AppState& state, VaultAccess access, Emit emit)
        : state_(state), access_(std::move(access)), emit_(std::move(emit)) {}

    bool inspect_open_vault(const std::function<void(autolock::OpenVault&)>& inspect) override {
        return state_.vault.with([&](Owned<vault::UnlockedVault>& open) {
            if (!open) return false;
            View view(*open, access_);
            inspect(view);
            return true;
        });
    }
    std::int64_t last_activity() override { return state_.last_activity(); }
    bool lock_open_vault() override {
        Owned<vault::UnlockedVault> taken = state_.vault.take();
        if (!taken) return false;
        state_.forget_open_vault_state();
        if (access_.lock) access_.lock(std::move(taken));
        return true;
    }
    void emit_locked() override {
        if (emit_) emit_(locked_event, "null");
    }

  private:
    class View : public autolock::OpenVault {
      public:
        View(vault::UnlockedVault& vault, const VaultAccess& access) : vault_(vault), access_(access) {}
        std::optional<std::int64_t> lock_timeout() override {
            return access_.lock_timeout ? access_.lock_timeout(vault_) : std::nullopt;
        }
        std::optional<bool> lock_on_sleep() override {
            return access_.lock_on_sleep ? access_.lock_on_sleep(vault_) : std::nullopt;
        }
        std::optional<bool> lock_on_minimise() override {
            return access_.lock_on_minimise ? access_.lock_on_minimise(vault_) : std::nullopt;
        }
        void idle() override {
            if (access_.idle) access_.idle(vault_);
        }

      private:
        vault::UnlockedVault& vault_;
        const VaultAccess& access_;
    };

    AppState& state_;
    VaultAccess access_;
    Emit emit_;
};

// Reads one switch of the vault's settings; none when they cannot be read.
std::function<std::optional<bool>(vault::UnlockedVault&)> setting_reader(bool VaultSettings::*member) {
    return [member](vault::UnlockedVault& open) -> std::optional<bool> {
        auto settings = vault::load_settings(open.conn, open.vault_id);
        if (!settings) return std::nullopt;
        return (*settings).*member;
    };
}

}  // namespace

std::shared_ptr<autolock::Port> autolock_port(AppState& state, VaultAccess access, Emit emit) {
    return std::make_shared<StatePort>(state, std::move(access), std::move(emit));
}

VaultAccess default_vault_access() {
    VaultAccess access;
    access.lock_timeout = [](vault::UnlockedVault& open) {
        return vault::meta::lock_timeout(open.conn, open.vault_id);
    };
    access.lock_on_sleep = setting_reader(&VaultSettings::lockOnSleep);
    access.lock_on_minimise = setting_reader(&VaultSettings::lockOnMinimise);
    // Commits only append to the database's log; it is folded into the file while nothing happens.
    access.idle = [](vault::UnlockedVault& open) { database::checkpoint(open.conn); };
    access.lock = [](Owned<vault::UnlockedVault> open) {
        // The lock's own failure is ignored: the vault is released either way.
        if (open) (void)vault::lock(std::move(*open));
    };
    return access;
}

tl::expected<AppState*, std::string> setup_app(const std::filesystem::path& data_dir, VaultAccess access,
                                               Emit emit) {
    auto* state = new AppState(data_dir);  // never freed: the state lives as long as the process
    // A restore builds its vault beside the others; one killed on the way left a folder that no
    // vault lists.
    backup::remove_abandoned_restores(data_dir / "vaults");
    // One killed after its vault was in place but before the registry named it is finished.
    backup::finish_interrupted_restores(data_dir);
    // Earlier versions kept each vault's name in the registry in plain text: it goes now, not at the
    // next unlock. A registry that cannot be written stays as it was until then.
    (void)vault::registry::rewrite(data_dir);
    if (!autolock::start_autolock(autolock_port(*state, std::move(access), std::move(emit)),
                                  [state] { return autolock::Reading(state->now(), autolock::system_suspended_seconds()); })) {
        return tl::unexpected(std::string("failed to spawn thread"));
    }
    return state;
}

void lock_on_window_destroyed(AppState& state, const VaultAccess& access) {
    Owned<vault::UnlockedVault> taken = state.vault.take();
    state.forget_open_vault_state();
    if (taken && access.lock) access.lock(std::move(taken));
}

void lock_on_minimise(AppState& state, const VaultAccess& access, const Emit& emit) {
    StatePort port(state, access, emit);
    autolock::lock_on_minimise(port);
}

}  // namespace qf::startup
