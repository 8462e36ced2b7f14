// Two devices of one vault that synchronise through one shared folder: the first a test vault,
// the second a peer made from it, each trusting both identities in its own registry, both
// configured on the same folder. Helpers read what each device holds, decrypted.
#pragma once

#include <map>
#include <string>

#include "base/clock.hpp"
#include "src/records/records.hpp"
#include "src/sync/config.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/hints.hpp"
#include "src/sync/items.hpp"
#include "src/sync/run.hpp"
#include "tests/sync/peer_fixture.hpp"

namespace qf::testing {

// Every record of the vault: id -> title and the fields' labels and values, in order.
inline std::map<std::string, std::string> contents(vault::UnlockedVault& v) {
    std::map<std::string, std::string> out;
    auto ids = must(records::record_ids_after(v.conn, v.vault_id, "", 1'000'000), "ids");
    for (const std::string& id : ids) {
        auto view = must(records::get_record(v, id), "get");
        std::string text = view.summary.title;
        for (const auto& f : view.fields) text += "|" + f.label + "=" + f.value.value_or("?");
        out[id] = text;
    }
    return out;
}

inline std::string title(vault::UnlockedVault& v, const std::string& id) {
    return must(records::get_record(v, id), "get").summary.title;
}

inline records::SyncItem item(vault::UnlockedVault& v, const std::string& id) {
    auto found = must(records::read_sync_item(v.conn, v.vault_id, id), "item");
    require(found.has_value(), "sync item exists");
    return *found;
}

inline std::vector<std::string> event_types(vault::UnlockedVault& v) {
    auto listed = must(audit::list(v.conn, v.vault_id, &v.keys.domain(vault::Domain::Audit), 500, 0), "audit");
    std::vector<std::string> types;
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) types.push_back(it->eventType);
    return types;
}

inline bool chain_verifies(vault::UnlockedVault& v) {
    return must(audit::verify(v.conn, v.vault_id, &v.keys.domain(vault::Domain::Audit)), "verify").ok;
}

// While it lives, the clock stands a day on, past the time of the folder's next whole listing.
class ADayOn {
  public:
    ADayOn() : later_({clock::process_clock().now().seconds + sync::kFullListingEvery + 60, 0}), use_(later_) {}

  private:
    clock::ManualClock later_;
    clock::ScopedClock use_;
};

class TwoDevices {
public:
    TwoDevices() : b_(a_) {
        for (vault::UnlockedVault* in : {&a(), &b()}) {
            register_device(*in, a());
            register_device(*in, b());
        }
        must(sync::configure_local_folder(a(), folder().string()), "configure a");
        must(sync::configure_local_folder(b(), folder().string()), "configure b");
    }
    vault::UnlockedVault& a() { return a_.v(); }
    vault::UnlockedVault& b() { return b_.v(); }
    TestVault& a_vault() { return a_; }
    PeerVault& b_peer() { return b_; }
    std::filesystem::path folder() const { return folder_.path() / "shared"; }
    std::filesystem::path objects() { return folder() / sync::vault_pseudonym(a()) / "objects"; }

    sync::SyncSummary run(vault::UnlockedVault& v) { return must(sync::sync_now(v, last_runs[&v]), "sync"); }
    // What each device's last run refused, as the application holds it beside the open vault.
    const sync::LastRun& last_run(vault::UnlockedVault& v) { return last_runs[&v]; }
    std::map<const vault::UnlockedVault*, sync::LastRun> last_runs;
    // Both devices in turn until neither has anything to take in or give.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            run(a());
            run(b());
        }
    }

    std::string create(vault::UnlockedVault& v, const std::string& title, const std::string& note = "n") {
        return must(records::create_record(v, draft(title, {field("text", "note", note)})), "create").summary.id;
    }
    void edit(vault::UnlockedVault& v, const std::string& id, const std::string& new_title) {
        must(records::update_record(v, id, draft(new_title, {field("text", "note", new_title)}),
                                    records::ChangeType::Update),
             "update");
    }

private:
    TestVault a_;
    PeerVault b_;
    TempDir folder_;
};

}  // namespace qf::testing
