// The program: the application shell with the native core plugged in.
#include "src/platform/program.hpp"

namespace {

// What the lock paths read and do to an open vault. Until the vault core can open one, these are
// the safe answers: an unreadable timeout counts as 300 seconds, unreadable settings lock after a
// sleep, and a dropped vault wipes its keys.
qf::startup::VaultAccess vault_access() {
    qf::startup::VaultAccess access;
    access.lock_timeout = [](qf::vault::UnlockedVault&) { return std::optional<std::int64_t>(); };
    access.lock_on_sleep = [](qf::vault::UnlockedVault&) { return std::optional<bool>(); };
    access.lock = [](qf::Owned<qf::vault::UnlockedVault> vault) { vault.reset(); };
    return access;
}

}  // namespace

int main() {
    return qf::shell::run(qf::shell::core_program(vault_access()));
}
