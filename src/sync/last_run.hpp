// What this device remembers of its last synchronisation run while the vault is open: sync's own
// state, held by the application beside the open vault and forgotten when the vault locks.
#pragma once

#include <cstdint>

namespace qf::sync {

struct LastRun {
    // How many objects the run refused.
    std::uint32_t rejected = 0;
};

}  // namespace qf::sync
