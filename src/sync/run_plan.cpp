// Which object folders a run lists: all of them, or those that other devices' hints name (with the
// few a run always looks at), and how far each device's hints were followed once the run is done.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "src/devices/devices.hpp"
#include "src/sync/config.hpp"
#include "src/sync/run_state.hpp"

namespace qf::sync {

// The record folders to list, when the hints say which; nothing when the whole folder is to be
// listed (see src/sync/hints.hpp for when). Either way the hints other devices published since
// what this device remembers are read, so that the cursors can move past what the run sees.
VaultResult<std::optional<std::vector<std::string>>> Run::plan_listing() {
    using Folders = std::optional<std::vector<std::string>>;
    auto stored = remembered_hints(open_);
    if (!stored) return tl::unexpected(stored.error());
    stored_state_ = *stored;
    const std::optional<HintState> state = read_hint_state(*stored);
    auto trusted = devices::trusted_devices(open_.conn, open_.vault_id);
    if (!trusted) return tl::unexpected(trusted.error());
    std::erase(*trusted, open_.device_id);
    // Only the folders of trusted devices: whatever else is planted under hints/ is never read.
    auto folders = adapter_.list_hints(pseudonym_, open_.device_id, *trusted);
    if (!folders) return tl::unexpected(folders.error());
    const std::int64_t now = clock::process_clock().now().seconds;

    // Hints under this device's name above the newest it wrote: another computer writes as this
    // device (a copy restored from a backup); the whole listing finds the objects it published.
    bool written_elsewhere = false;
    if (const auto own = folders->devices.find(open_.device_id); own != folders->devices.end()) {
        next_hint_ = next_own_hint(own->second);
        written_elsewhere = state && !own->second.empty() && own->second.back() > state->own;
    }
    hints_kept_ = folders->kept;
    next_state_ = HintState{1, now, *trusted, {}, 0};
    if (state) next_hint_ = std::max(next_hint_, std::clamp<std::int64_t>(state->own, 0, kMaxRevision) + 1);

    std::map<std::string, std::int64_t, std::less<>> seen;
    if (state) {
        for (const HintCursor& c : state->cursors) seen[c.device] = c.seen;
        next_state_.listed_at = state->listed_at;
        next_state_.trusted = state->trusted;
    }
    daily_listing_ = !state || now < state->listed_at || now - state->listed_at >= kFullListingEvery;
    bool whole = daily_listing_ || written_elsewhere || folders->unreadable > 0 || !folders->kept ||
                 state->trusted != *trusted;
    for (const std::string& device : *trusted)
        if (!folders->devices.contains(device)) whole = true;  // an older build, or a device that never ran
    std::size_t open = 0;
    for (const auto& [device, numbers] : folders->devices) {
        if (device == open_.device_id) continue;
        std::int64_t& from = start_[device];
        const auto s = seen.find(device);
        if (s == seen.end()) {
            whole = true;  // a device whose hints this one has not followed yet
        } else {
            from = s->second;
        }
        if (!numbers.empty() && numbers.back() < from) {
            whole = true;  // the device's hints started again
            from = 0;
        }
        if (!numbers.empty() && numbers.front() > from + 1) {
            whole = true;  // removed before this device saw them
            from = numbers.front() - 1;
        }
        forced_[device] = numbers.empty() ? from : numbers.back();
        for (std::int64_t n : numbers)
            if (n > from) ++open;
    }
    if (open > kMaxOpenHints) {
        // Too far behind, or stuck behind hints whose objects never came: the whole listing
        // finds what is there, and the hints are still read so that each cursor moves over what
        // the listing shows. Only the day's whole listing moves the cursors to the newest hints
        // regardless: an object that is merely late (a tool delivering the hints first) is then
        // still looked for by the runs in between.
        whole = true;
        force_cursors_ = daily_listing_;
    }
    std::set<std::string, std::less<>> wanted;
    for (const auto& [device, numbers] : folders->devices) {
        if (device == open_.device_id) continue;
        for (std::int64_t n : numbers) {
            if (n <= start_[device]) continue;
            // The rest waits for the next runs; this one lists the whole folder.
            if (open_hints_.size() == kMaxOpenHints) {
                whole = true;
                break;
            }
            OpenHint hint{device, n, std::nullopt};
            if (auto bytes = adapter_.get_hint(pseudonym_, device, n, kMaxHintBytes))
                hint.segment = read_hint(*bytes, pseudonym_, device, n);
            if (!hint.segment) whole = true;
            else
                for (const HintEntry& e : hint.segment->objects) {
                    wanted.insert(e.id);
                    suspects_.emplace(e.id, e.rev);
                }
            open_hints_.push_back(std::move(hint));
        }
    }
    if (whole) {
        listed_whole_ = true;
        return Folders{};
    }
    // A record this device already holds at or past the hinted revision needs no look, but one at
    // exactly that revision: two devices may have published the same revision, and the other's
    // may yet displace this one's.
    std::vector<std::string> out;
    for (const std::string& id : wanted) {
        auto item = records::read_sync_item(open_.conn, open_.vault_id, id);
        if (!item) return tl::unexpected(item.error());
        hinted_known_[id] = *item ? (*item)->remote_revision : 0;
    }
    for (const OpenHint& hint : open_hints_)
        for (const HintEntry& e : hint.segment->objects)
            if (e.rev >= hinted_known_[e.id]) out.push_back(e.id);
    // Folders where something was refused are looked at again on every run, as a whole listing
    // does; and the folders of records about to be pushed, whose free revisions the push needs.
    auto refused = refused_folders(open_.conn, open_.vault_id);
    if (!refused) return tl::unexpected(refused.error());
    out.insert(out.end(), refused->begin(), refused->end());
    auto waiting = records::waiting_items(open_.conn, open_.vault_id);
    if (!waiting) return tl::unexpected(waiting.error());
    for (const records::SyncItem& row : *waiting) out.push_back(row.object_id);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > kMaxHintedFolders) {
        listed_whole_ = true;
        return Folders{};
    }
    return Folders(std::move(out));
}

// The number of this device's next hint: above its newest hint that reads as one of its own.
// Junk planted above them (up to the largest number) is passed over, so that it cannot use up
// the numbers; past a few such files the numbers go on above them.
std::int64_t Run::next_own_hint(const std::vector<std::int64_t>& numbers) {
    constexpr std::size_t kLooked = 4;
    for (std::size_t i = 0; i < numbers.size() && i < kLooked; ++i) {
        const std::int64_t n = numbers[numbers.size() - 1 - i];
        auto bytes = adapter_.get_hint(pseudonym_, open_.device_id, n, kMaxHintBytes);
        if (bytes && read_hint(*bytes, pseudonym_, open_.device_id, n)) return n + 1;
    }
    return numbers.empty() ? 1 : numbers.back() + 1;
}

// Whether the folder shows what a hint of another device names: an object at or above the
// hinted revision, and at exactly that revision one that is not this device's own, or a copy the
// tool set aside beside this device's own (its author takes it back as a conflict).
VaultResult<bool> Run::shows(const HintEntry& e) {
    const auto head = heads_.find(e.id);
    if (head == heads_.end() || head->second.seq < e.rev) {
        // Not arrived yet, unless this device holds something newer already.
        for (const auto* known : {&hinted_known_, &known_})
            if (const auto k = known->find(e.id); k != known->end()) return k->second > e.rev;
        return false;
    }
    if (head->second.seq > e.rev) return true;
    if (copies_.contains(std::pair(e.id, e.rev))) return true;
    if (const auto a = authors_seen_.find(std::pair(e.id, e.rev)); a != authors_seen_.end())
        return a->second != open_.device_id;
    auto bytes = adapter_.get_object(pseudonym_, e.id, e.rev);
    if (!bytes) return true;
    auto object = read_remote_object(*bytes);
    return !object || object->device_id != open_.device_id;
}

// Each device's cursor moves over its hints, in order, while the folder shows all they name; a
// hint missing in between (not delivered yet) or one whose objects have not arrived stops it.
VaultResult<void> Run::advance_cursors() {
    if (!hints_kept_) return {};
    if (listed_whole_) {
        next_state_.listed_at = clock::process_clock().now().seconds;
        auto trusted = devices::trusted_devices(open_.conn, open_.vault_id);
        if (!trusted) return tl::unexpected(trusted.error());
        std::erase(*trusted, open_.device_id);
        next_state_.trusted = std::move(*trusted);
    }
    std::map<std::string, std::int64_t, std::less<>> at = start_;
    std::set<std::string, std::less<>> stopped;
    for (const OpenHint& hint : open_hints_) {
        if (stopped.contains(hint.device)) continue;
        bool ok = hint.seq == at[hint.device] + 1;
        // A damaged hint tells nothing; the whole listing of this run found what is there.
        if (ok && hint.segment) {
            for (const HintEntry& e : hint.segment->objects) {
                auto shown = shows(e);
                if (!shown) return tl::unexpected(shown.error());
                if (!*shown) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) {
            at[hint.device] = hint.seq;
        } else {
            stopped.insert(hint.device);
        }
    }
    for (auto& [device, seen] : at) {
        if (force_cursors_) seen = forced_[device];
        next_state_.cursors.push_back({device, seen});
    }
    return {};
}

}  // namespace qf::sync
