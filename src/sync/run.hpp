// One synchronisation run of the open vault against its folder: pull the newest object of every
// record another device changed (checked for its place, its author's trust and signature, and its
// payload), record a conflict where the record also changed here, apply it otherwise, then push
// every record changed here as a new signed object, and record the outcome in the journal.
//
// An object that cannot be read, parsed or opened is skipped, counted as rejected and audited; it
// never stops the run, so one bad file cannot end synchronisation. A run in which every object it
// looked at was rejected is no success: it says so in its summary, and the journal keeps an error.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "src/sync/adapter.hpp"
#include "src/sync/last_run.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

struct SyncSummary {
    std::uint32_t pulled = 0;     // remote objects applied
    std::uint32_t pushed = 0;     // objects written
    std::uint32_t conflicts = 0;  // conflicts recorded
    std::uint32_t rejected = 0;   // remote objects refused
    // Every object the folder lists was refused: nothing there could be used.
    bool all_rejected = false;
};

// How often a push tries a higher revision after finding its revision taken by another device.
inline constexpr int kPushAttempts = 8;

// How many objects refused for the first time a run logs one event each; one more event counts the
// rest, so that a folder full of junk cannot fill the security log.
inline constexpr std::uint32_t kRefusalsLoggedPerRun = 3;

// What a run says, as SYNC_UNAVAILABLE, when it finds an object under this device's identity that
// this device did not write: another computer holds the identity, and the two must not go on as
// one device. Every later run says it again, until sync is switched off and on again here.
inline constexpr std::string_view kIdentityInUse =
    "Another computer is using this vault's device identity — it was probably restored from a backup. "
    "Turn sync off on one of them, then off and on again on the other; or add that computer as a new device.";

// The run over the configured folder. Without a configuration: NOT_CONFIGURED "sync is not
// enabled"; another adapter: SYNC_UNAVAILABLE "unknown adapter {name}"; neither touches the journal.
// A run that starts records what it refused in `last_run`, whether it succeeds or fails.
VaultResult<SyncSummary> sync_now(vault::UnlockedVault& open, LastRun& last_run);

// The run over a given adapter (the configured folder's, or a test's), with the journal updated
// as sync_now does.
VaultResult<SyncSummary> sync_with(vault::UnlockedVault& open, SyncAdapter& adapter, LastRun& last_run);

}  // namespace qf::sync
