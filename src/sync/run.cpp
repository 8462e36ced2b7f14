#include "src/sync/run.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <variant>

#include "base/clock.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/registry.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/sync_queue.hpp"
#include "src/sync/config.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/hints.hpp"
#include "src/sync/items.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/remote_object.hpp"
#include "src/sync/revocation.hpp"

namespace qf::sync {

namespace {

// Every object folder the listing found, by name.
using Heads = std::map<std::string, ObjectHead, std::less<>>;

Heads heads_of(const Listing& listing) {
    Heads out;
    for (const ObjectHead& h : listing.heads) out[h.object_id] = h;
    return out;
}

// Why an object was refused, for its audit event.
enum class Refusal { Unreadable, Malformed, Misplaced, Untrusted, BadSignature, BadPayload };

std::string_view reason_text(Refusal r) {
    switch (r) {
        case Refusal::Unreadable: return "unreadable";
        case Refusal::Malformed: return "malformed";
        case Refusal::Misplaced: return "misplaced";
        case Refusal::Untrusted: return "untrusted device";
        case Refusal::BadSignature: return "bad signature";
        case Refusal::BadPayload: return "payload does not open";
    }
    return "unreadable";
}

// The most numbers other devices' hints move one push's revision up.
constexpr int kHintedNumbersSkipped = 2;

// How many object folders a run takes in per transaction.
constexpr std::size_t kPullBatch = 256;

// Below this many new objects in a batch, examining them ahead on other threads gains nothing.
constexpr std::size_t kExamineAheadFrom = 16;
// The bytes of objects a batch holds examined ahead, whatever the folder's writers put in it: an
// object read past this is let go and examined in its turn, one at a time, as without read-ahead.
constexpr std::size_t kExamineAheadBytes = 64u << 20;

// Runs job(0) ... job(count - 1) on a few threads (the calling one among them) and returns when
// all are done. Where no thread can be started, the calling thread runs them all.
template <class Job>
void in_parallel(std::size_t count, const Job& job) {
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

// How many objects a push writes before one flush; each holds two descriptors until then.
constexpr std::size_t kPushBatch = 128;

VaultError revoked_here() { return VaultError(ErrorCode::DeviceRevoked, "this device was revoked"); }

// An object that verified: its author is trusted (or is this device), its signature holds and its
// payload opens. A deletion carries no record.
struct Verified {
    RemoteObject object;
    std::optional<RecordPayload> payload;
};

class Run {
public:
    Run(vault::UnlockedVault& open, SyncAdapter& adapter)
        : open_(open), adapter_(adapter), pseudonym_(vault_pseudonym(open)) {}

    VaultResult<SyncSummary> go() {
        if (auto r = learn_own_revocation(); !r) return tl::unexpected(r.error());
        if (auto r = publish_revocations(); !r) return tl::unexpected(r.error());
        auto hinted = plan_listing();
        if (!hinted) return tl::unexpected(hinted.error());
        auto listing = *hinted ? adapter_.list_object_folders(pseudonym_, **hinted) : adapter_.list_objects(pseudonym_);
        if (!listing) return tl::unexpected(listing.error());
        heads_ = heads_of(*listing);
        listed_ = static_cast<std::uint32_t>(listing->heads.size() + listing->unreadable.size());
        for (const std::string& folder : listing->unreadable) {
            unreadable_.insert(folder);
            ++refused_folders_;
            if (auto r = refuse(folder, 0, Refusal::Unreadable); !r) return tl::unexpected(r.error());
        }
        for (const ObjectCopy& copy : listing->copies) {
            if (auto r = take_back(copy); !r) return tl::unexpected(r.error());
        }
        if (*hinted) {
            // Only the folders listed are compared, so only their rows are read.
            known_.clear();
            for (const ObjectHead& head : listing->heads) {
                auto item = read_sync_item(open_.conn, open_.vault_id, head.object_id);
                if (!item) return tl::unexpected(item.error());
                if (*item) known_.emplace(head.object_id, (*item)->remote_revision);
            }
        } else {
            auto known = records::remote_revisions(open_.conn, open_.vault_id);
            if (!known) return tl::unexpected(known.error());
            known_ = std::move(*known);
        }
        for (std::size_t from = 0; from < listing->heads.size(); from += kPullBatch) {
            const std::size_t to = std::min(listing->heads.size(), from + kPullBatch);
            if (auto r = pull_batch(std::span(listing->heads).subspan(from, to - from)); !r)
                return tl::unexpected(r.error());
        }
        if (auto r = log_unlogged_refusals(); !r) return tl::unexpected(r.error());
        if (auto r = republish_missing_folders(); !r) return tl::unexpected(r.error());
        if (auto r = advance_cursors(); !r) return tl::unexpected(r.error());
        if (auto r = push(); !r) return tl::unexpected(r.error());
        auto all_refused = every_folder_refused(hinted->has_value());
        if (!all_refused) return tl::unexpected(all_refused.error());
        summary_.all_rejected = *all_refused;
        return summary_;
    }

    // What the run remembers of the hints for the next one.
    std::string hint_state() const {
        if (!hints_kept_) return stored_state_;
        HintState next = next_state_;
        next.own = next_hint_ - 1;
        return hint_state_text(next);
    }

    std::uint32_t rejected_so_far() const noexcept { return summary_.rejected; }

    // The code text a run that took nothing in leaves in the journal.
    std::string_view all_rejected_code() const noexcept { return as_str(first_refusal_code_); }

private:
    // The hints read this run: one device's, in ascending order of number.
    struct OpenHint {
        std::string device;
        std::int64_t seq = 0;
        std::optional<HintSegment> segment;  // nothing for one that is damaged
    };

    // The record folders to list, when the hints say which; nothing when the whole folder is to be
    // listed (see src/sync/hints.hpp for when). Either way the hints other devices published since
    // what this device remembers are read, so that the cursors can move past what the run sees.
    VaultResult<std::optional<std::vector<std::string>>> plan_listing() {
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

        if (const auto own = folders->devices.find(open_.device_id); own != folders->devices.end())
            next_hint_ = next_own_hint(own->second);
        hints_kept_ = folders->kept;
        next_state_ = HintState{1, now, *trusted, {}, 0};
        if (state) next_hint_ = std::max(next_hint_, std::clamp<std::int64_t>(state->own, 0, kMaxRevision) + 1);

        std::map<std::string, std::int64_t, std::less<>> seen;
        if (state) {
            for (const HintCursor& c : state->cursors) seen[c.device] = c.seen;
            next_state_.listed_at = state->listed_at;
            next_state_.trusted = state->trusted;
        }
        bool whole = !state || folders->unreadable > 0 || !folders->kept ||
                     state->trusted != *trusted || now < state->listed_at ||
                     now - state->listed_at >= kFullListingEvery;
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
            force_cursors_ = !state || now < state->listed_at || now - state->listed_at >= kFullListingEvery;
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
            auto item = read_sync_item(open_.conn, open_.vault_id, id);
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
        auto waiting = waiting_items(open_.conn, open_.vault_id);
        if (!waiting) return tl::unexpected(waiting.error());
        for (const SyncItem& row : *waiting) out.push_back(row.object_id);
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
    std::int64_t next_own_hint(const std::vector<std::int64_t>& numbers) {
        constexpr std::size_t kLooked = 4;
        for (std::size_t i = 0; i < numbers.size() && i < kLooked; ++i) {
            const std::int64_t n = numbers[numbers.size() - 1 - i];
            auto bytes = adapter_.get_hint(pseudonym_, open_.device_id, n, kMaxHintBytes);
            if (bytes && read_hint(*bytes, pseudonym_, open_.device_id, n)) return n + 1;
        }
        return numbers.empty() ? 1 : numbers.back() + 1;
    }

    // Whether the folder shows what a hint of another device names: an object at or above the
    // hinted revision, and at exactly that revision one that is not this device's own.
    VaultResult<bool> shows(const HintEntry& e) {
        const auto head = heads_.find(e.id);
        if (head == heads_.end() || head->second.seq < e.rev) {
            // Not arrived yet, unless this device holds something newer already.
            for (const auto* known : {&hinted_known_, &known_})
                if (const auto k = known->find(e.id); k != known->end()) return k->second > e.rev;
            return false;
        }
        if (head->second.seq > e.rev) return true;
        if (const auto a = authors_seen_.find(std::pair(e.id, e.rev)); a != authors_seen_.end())
            return a->second != open_.device_id;
        auto bytes = adapter_.get_object(pseudonym_, e.id, e.rev);
        if (!bytes) return true;
        auto object = read_remote_object(*bytes);
        return !object || object->device_id != open_.device_id;
    }

    // Each device's cursor moves over its hints, in order, while the folder shows all they name; a
    // hint missing in between (not delivered yet) or one whose objects have not arrived stops it.
    VaultResult<void> advance_cursors() {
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

    // Whether everything the run looked at was refused, and nothing else in the folder is usable:
    // after a listing of some folders only, the records exchanged before count as usable.
    VaultResult<bool> every_folder_refused(bool some_folders_only) {
        if (refused_folders_ == 0 || refused_folders_ != listed_) return false;
        if (!some_folders_only) return true;
        auto exchanged = records::count_exchanged_items(open_.conn, open_.vault_id);
        if (!exchanged) return tl::unexpected(exchanged.error());
        std::uint32_t listed_exchanged = 0;
        for (const auto& [id, known] : known_)
            if (known > 0 && heads_.contains(id)) ++listed_exchanged;
        return *exchanged == listed_exchanged;
    }

    // A device that was revoked stops here: either its own row says so already, or a notice signed
    // by a device it trusts tells it now.
    VaultResult<void> learn_own_revocation() {
        auto revoked = devices::is_device_revoked(open_.conn, open_.vault_id, open_.device_id);
        if (!revoked) return tl::unexpected(revoked.error());
        if (*revoked) return tl::unexpected(revoked_here());
        auto notices = adapter_.list_notices(pseudonym_, open_.device_id, kMaxNoticeBytes, kMaxNotices);
        if (!notices) return tl::unexpected(notices.error());
        for (const Bytes& bytes : *notices) {
            auto notice = read_notice(bytes);
            if (!notice || notice->vault != pseudonym_ || notice->device_id != open_.device_id ||
                notice->by == open_.device_id || !devices::is_revoked_state(notice->state))
                continue;
            auto trusted = devices::is_device_trusted(open_.conn, open_.vault_id, notice->by);
            if (!trusted) return tl::unexpected(trusted.error());
            if (!*trusted) continue;
            auto signer = devices::device_public(open_.conn, open_.vault_id, notice->by);
            if (!signer) return tl::unexpected(signer.error());
            if (!verify_notice(signer->signing, *notice)) continue;
            if (auto r = devices::accept_own_revocation(open_, notice->state, notice->revoked_at); !r) return r;
            return tl::unexpected(revoked_here());
        }
        return {};
    }

    // Tells every device this one revoked, through the folder; a notice already there stays.
    VaultResult<void> publish_revocations() {
        auto revoked = devices::revocations(open_.conn, open_.vault_id);
        if (!revoked) return tl::unexpected(revoked.error());
        for (const devices::Revocation& r : *revoked) {
            RevocationNotice notice{1, pseudonym_, r.device_id, r.state, r.revoked_at, open_.device_id, {}};
            sign_notice(open_.identity, notice);
            auto put = adapter_.put_notice(pseudonym_, r.device_id, open_.device_id, notice_to_bytes(notice));
            if (!put) return tl::unexpected(put.error());
        }
        return {};
    }

    // Counted on every run; audited (but for a misplaced object) only the first time it is refused.
    VaultResult<void> refuse(std::string_view object_id, std::int64_t seq, Refusal why) {
        if (summary_.rejected == 0)
            first_refusal_code_ = why == Refusal::Untrusted ? ErrorCode::DeviceRevoked : ErrorCode::SyncSignatureInvalid;
        ++summary_.rejected;
        // Noted, so that a run led by hints looks at its folder again, but never audited.
        if (why == Refusal::Misplaced) {
            auto noted = note_refusal(open_.conn, open_.vault_id, object_id, seq);
            if (!noted) return tl::unexpected(noted.error());
            return {};
        }
        auto tx = database::Transaction::begin(open_.conn);
        if (!tx) return tl::unexpected(tx.error());
        auto first = note_refusal(open_.conn, open_.vault_id, object_id, seq);
        if (!first) return tl::unexpected(first.error());
        if (!*first) return {};
        if (logged_refusals_ == kRefusalsLoggedPerRun) {
            ++unlogged_refusals_;
            return tx->commit();
        }
        ++logged_refusals_;
        VaultResult<void> logged;
        switch (why) {
            case Refusal::Untrusted:
                logged = audit::append(open_.audit_log(), {audit::events::sync_rejected_device,
                                                           "Sync object from untrusted or revoked device rejected"});
                break;
            case Refusal::BadSignature:
                logged = audit::append(open_.audit_log(), {audit::events::sync_bad_signature,
                                                           "Sync object failed signature verification"});
                break;
            default:
                logged = audit::append(
                    open_.audit_log(),
                    {.type = audit::events::sync_object_rejected,
                     .summary = "Sync object could not be read and was skipped",
                     .details = audit::Details(audit_details::SyncObjectRejected{std::string(object_id),
                                                                                 std::string(reason_text(why))})});
        }
        if (!logged) return logged;
        return tx->commit();
    }

    // The one event for the refusals past the few logged one by one.
    VaultResult<void> log_unlogged_refusals() {
        if (unlogged_refusals_ == 0) return {};
        const std::string more = std::to_string(std::exchange(unlogged_refusals_, 0));
        return audit::append(open_.audit_log(),
                             {.type = audit::events::sync_object_rejected,
                              .summary = "More sync objects were refused and skipped",
                              .details = audit::Details(audit_details::SyncObjectRejected{
                                  "", more + " more refused in this run"})});
    }

    // A folder kept in step by a file-synchronisation tool publishes without replacing only on this
    // machine: when two devices pushed the same revision before either saw the other's, the tool
    // keeps one object under the name and the other as a copy beside it. A copy of this device's
    // own push, displaced by another device's object while the record here still stands at that
    // revision, means the push was lost: the record is queued again and its known revision put
    // below the displacing object, so the pull below meets that object as a conflict (or as the
    // same version) and the push goes above it. The copy is removed once the queue says so.
    // Copies of other devices' objects are left to their authors.
    VaultResult<void> take_back(const ObjectCopy& copy) {
        auto item = read_sync_item(open_.conn, open_.vault_id, copy.object_id);
        if (!item) return tl::unexpected(item.error());
        if (!*item || (*item)->remote_revision != copy.seq) return {};
        auto mine = own_object(adapter_.get_copy(pseudonym_, copy), copy.object_id, copy.seq);
        if (!mine) return {};
        auto bytes = adapter_.get_object(pseudonym_, copy.object_id, copy.seq);
        if (!bytes) return {};
        auto standing = read_remote_object(*bytes);
        if (!standing || standing->device_id == open_.device_id) return {};
        if (standing->payload_hash != mine->payload_hash) {
            const SyncItem& row = **item;
            const bool deletion = row.sync_status == kTombstone || row.sync_status == kTombstonePending;
            const std::string_view status = row.waiting() ? std::string_view(row.sync_status)
                                            : deletion   ? kTombstonePending
                                                         : kPending;
            if (auto r = upsert_sync_item(open_.conn, open_.vault_id, copy.object_id, row.local_revision,
                                          copy.seq - 1, status);
                !r)
                return r;
        }
        return adapter_.remove_copy(pseudonym_, copy);
    }

    // The object in `bytes` when this device wrote it for that place and its signature holds.
    std::optional<RemoteObject> own_object(const VaultResult<Bytes>& bytes, std::string_view object_id,
                                           std::int64_t seq) {
        if (!bytes) return std::nullopt;
        auto object = read_remote_object(*bytes);
        if (!object || object->device_id != open_.device_id || object->vault != pseudonym_ ||
            object->object_id != object_id || object->revision != seq)
            return std::nullopt;
        if (!verify_object(open_.identity.public_keys().signing, *object)) return std::nullopt;
        return std::move(*object);
    }

    // The object file at that place, read (at most max_bytes) and checked for its place.
    std::variant<RemoteObject, Refusal> fetch(std::string_view object_id, std::int64_t seq,
                                              std::uint64_t max_bytes = kMaxObjectBytes) {
        auto bytes = adapter_.get_object_within(pseudonym_, object_id, seq, max_bytes);
        if (!bytes) return Refusal::Unreadable;
        auto object = read_remote_object(*bytes);
        if (!object) return Refusal::Malformed;
        if (object->vault != pseudonym_ || object->object_id != object_id || object->revision != seq)
            return Refusal::Misplaced;
        return std::move(*object);
    }

    // The signing key of the object's author when this device trusts it (its own key for its own
    // objects); nothing otherwise. Trust does not change during a run, so each author is looked up once.
    VaultResult<std::optional<Bytes>> author_key(const RemoteObject& object) {
        if (object.device_id == open_.device_id) return std::optional<Bytes>(open_.identity.public_keys().signing);
        if (const auto found = authors_.find(object.device_id); found != authors_.end()) return found->second;
        std::optional<Bytes> key;
        auto trusted = devices::is_device_trusted(open_.conn, open_.vault_id, object.device_id);
        if (!trusted) return tl::unexpected(trusted.error());
        if (*trusted) {
            auto author = devices::device_public(open_.conn, open_.vault_id, object.device_id);
            if (!author) return tl::unexpected(author.error());
            key = std::move(author->signing);
        }
        authors_.emplace(object.device_id, key);
        return key;
    }

    // The signature under the author's key, then the payload. Touches nothing of the run or the vault.
    std::variant<Verified, Refusal> check(RemoteObject object, const Bytes& key) const {
        if (!verify_object(key, object)) return Refusal::BadSignature;
        // A deletion carries no record; its sealed payload still has to be the one signed.
        auto opened = open_remote_payload(open_.keys.domain(vault::Domain::Sync), pseudonym_, object);
        if (!opened) return Refusal::BadPayload;
        Verified out{std::move(object), std::nullopt};
        if (!out.object.tombstone) out.payload = std::move(*opened);
        return out;
    }

    // The object at that place, checked for its place, its author, its signature and its payload.
    // An object naming this device is checked against this device's own key, like any other.
    VaultResult<std::variant<Verified, Refusal>> examine(std::string_view object_id, std::int64_t seq) {
        if (auto ahead = examined_.find(std::pair(std::string(object_id), seq)); ahead != examined_.end()) {
            auto out = std::move(ahead->second);
            examined_.erase(ahead);
            return out;
        }
        auto fetched = fetch(object_id, seq);
        if (const Refusal* why = std::get_if<Refusal>(&fetched)) return *why;
        RemoteObject& object = std::get<RemoteObject>(fetched);
        auto key = author_key(object);
        if (!key) return tl::unexpected(key.error());
        if (!*key) return Refusal::Untrusted;
        return check(std::move(object), **key);
    }

    // The newest object of every folder in the batch that holds something new, examined ahead on
    // a few threads: reading, signature checks and opening are most of a first pull, and each
    // object's are independent of the others'. The run then takes them in order as before.
    VaultResult<void> examine_ahead(std::span<const ObjectHead> heads) {
        std::vector<const ObjectHead*> fresh;
        for (const ObjectHead& head : heads) {
            const auto k = known_.find(head.object_id);
            if (k == known_.end() || head.seq > k->second) fresh.push_back(&head);
        }
        if (fresh.size() < kExamineAheadFrom) return {};
        std::vector<std::variant<RemoteObject, Refusal>> fetched(fresh.size(), Refusal::Unreadable);
        std::vector<char> held(fresh.size(), 0);  // within the budget; the rest are let go
        std::atomic<std::uint64_t> held_bytes{0};
        in_parallel(fresh.size(), [&](std::size_t i) {
            // Counted before anything is read, twice over (the object's text, and the payload it
            // opens to), from the file's length; the read stops at that length.
            auto size = adapter_.object_size(pseudonym_, fresh[i]->object_id, fresh[i]->seq);
            if (!size || *size > kMaxObjectBytes) return;
            const std::uint64_t cost = 2 * std::max<std::uint64_t>(*size, 1);
            for (std::uint64_t now = held_bytes.load();;) {
                if (now + cost > kExamineAheadBytes) return;
                if (held_bytes.compare_exchange_weak(now, now + cost)) break;
            }
            fetched[i] = fetch(fresh[i]->object_id, fresh[i]->seq, *size);
            // One that grew since is examined in its turn, as one past the budget is.
            if (const Refusal* why = std::get_if<Refusal>(&fetched[i]); why && *why == Refusal::Unreadable) return;
            held[i] = 1;
        });
        std::vector<std::optional<Bytes>> keys(fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            if (!held[i]) continue;
            const RemoteObject* object = std::get_if<RemoteObject>(&fetched[i]);
            if (object == nullptr) continue;
            auto key = author_key(*object);
            if (!key) return tl::unexpected(key.error());
            keys[i] = std::move(*key);
        }
        std::vector<std::variant<Verified, Refusal>> checked(fresh.size(), Refusal::Unreadable);
        in_parallel(fresh.size(), [&](std::size_t i) {
            if (!held[i]) return;
            if (const Refusal* why = std::get_if<Refusal>(&fetched[i])) {
                checked[i] = *why;
            } else if (!keys[i]) {
                checked[i] = Refusal::Untrusted;
            } else {
                checked[i] = check(std::move(std::get<RemoteObject>(fetched[i])), *keys[i]);
            }
        });
        for (std::size_t i = 0; i < fresh.size(); ++i)
            if (held[i]) examined_.insert_or_assign(std::pair(fresh[i]->object_id, fresh[i]->seq), std::move(checked[i]));
        return {};
    }

    // The record's current version is the newest object above the known revision that verifies;
    // newer ones that do not are refused and the next older one is tried.
    VaultResult<void> pull(const ObjectHead& head) {
        // Most folders of a run hold nothing new: no need to read their row, as long as the object
        // this device knows as the record's current version is still listed and no hint says that
        // another device published under its number.
        if (const auto k = known_.find(head.object_id);
            k != known_.end() && head.seq <= k->second && (k->second == 0 || holds(head, k->second)) &&
            !suspects_.contains(std::pair(head.object_id, k->second)))
            return {};
        auto item = read_sync_item(open_.conn, open_.vault_id, head.object_id);
        if (!item) return tl::unexpected(item.error());
        if (auto r = check_current(head, *item); !r) return r;
        const std::int64_t known = *item ? (*item)->remote_revision : 0;
        bool refused = false;
        for (std::int64_t seq : head.seqs) {
            if (seq <= known) break;
            auto found = examine(head.object_id, seq);
            if (!found) return tl::unexpected(found.error());
            const Verified* looked = std::get_if<Verified>(&*found);
            authors_seen_[std::pair(head.object_id, seq)] = looked ? looked->object.device_id : std::string();
            if (const Refusal* why = std::get_if<Refusal>(&*found)) {
                refused = true;
                if (auto r = refuse(head.object_id, seq, *why); !r) return r;
                continue;
            }
            Verified& v = std::get<Verified>(*found);
            verified_[head.object_id] = seq;
            // This device's own object: nothing to take in.
            if (v.object.device_id == open_.device_id) return {};
            return take(head, *item, v);
        }
        if (refused) ++refused_folders_;
        return {};
    }

    static bool holds(const ObjectHead& head, std::int64_t seq) {
        return std::binary_search(head.seqs.begin(), head.seqs.end(), seq, std::greater<>());
    }

    // The record queued again at its known revision, so that the push publishes this device's
    // version above it.
    VaultResult<void> queue_again(std::optional<SyncItem>& item) {
        SyncItem& row = *item;
        const bool deletion = row.sync_status == kTombstone;
        row.sync_status = std::string(deletion ? kTombstonePending : kPending);
        return upsert_sync_item(open_.conn, open_.vault_id, row.object_id, row.local_revision, row.remote_revision,
                                row.sync_status);
    }

    // Objects are never replaced, so the object a settled record's known revision names is the one
    // this device took or gave, unless someone removed it. Gone (or junk in its place): this
    // device's version is published again above it. Another device's version in its place (that
    // device published under the freed number without having seen this one's): a conflict, so
    // that neither edit is buried. Only a number another device's hint names is read; the others
    // are checked against the listing.
    VaultResult<void> check_current(const ObjectHead& head, std::optional<SyncItem>& item) {
        if (!item || item->waiting() || item->conflict_id || item->remote_revision <= 0) return {};
        const std::int64_t known = item->remote_revision;
        if (!holds(head, known)) return queue_again(item);
        if (!suspects_.contains(std::pair(head.object_id, known))) return {};
        auto found = examine(head.object_id, known);
        if (!found) return tl::unexpected(found.error());
        const Verified* v = std::get_if<Verified>(&*found);
        authors_seen_[std::pair(head.object_id, known)] = v ? v->object.device_id : std::string();
        if (!v) {
            // A device trusted no longer wrote it: still the object this device took then.
            if (std::get<Refusal>(*found) == Refusal::Untrusted) return {};
            return queue_again(item);
        }
        if (v->object.device_id == open_.device_id) return {};
        std::optional<RecordPayload> mine;
        if (item->sync_status != kTombstone) {
            auto local = load_record_payload(open_, head.object_id);
            if (!local) return tl::unexpected(local.error());
            mine = std::move(*local);
        }
        if (same_content(mine, v->payload)) return {};
        if (auto r = queue_again(item); !r) return r;
        if (auto r = record_conflict(open_, pseudonym_, v->object, *item, mine); !r) return r;
        ++summary_.conflicts;
        auto reread = read_sync_item(open_.conn, open_.vault_id, head.object_id);
        if (!reread) return tl::unexpected(reread.error());
        item = std::move(*reread);
        return {};
    }

    // The records of a whole listing whose folder is gone altogether (or holds no object): published
    // again. Nothing when the listing found nothing at all: the folder may just not be reachable now.
    VaultResult<void> republish_missing_folders() {
        if (!listed_whole_ || heads_.empty()) return {};
        for (const auto& [id, known] : known_) {
            if (known <= 0 || heads_.contains(id) || unreadable_.contains(id)) continue;
            auto item = read_sync_item(open_.conn, open_.vault_id, id);
            if (!item) return tl::unexpected(item.error());
            if (!*item || (*item)->waiting() || (*item)->conflict_id) continue;
            if (auto r = queue_again(*item); !r) return r;
        }
        return {};
    }

    // The records a batch of folders brings are written in one transaction: each record's write
    // is whole on its own still, but the database writes its pages once per batch rather than once
    // per record. A failed batch leaves nothing of it, and the index, which the writes kept
    // current, is built again from what stays.
    VaultResult<void> pull_batch(std::span<const ObjectHead> heads) {
        if (auto r = examine_ahead(heads); !r) return r;
        auto tx = database::Transaction::begin(open_.conn);
        if (!tx) return tl::unexpected(tx.error());
        VaultResult<void> done;
        for (const ObjectHead& head : heads) {
            done = pull(head);
            if (!done) break;
        }
        examined_.clear();
        if (done) done = tx->commit();
        if (!done) {
            tx->rollback();
            (void)records::rebuild_index(open_);
        }
        // The files of the records the batch deleted go once their rows are gone for good.
        const std::vector<std::string> files = std::exchange(deleted_files_, {});
        if (!done) return done;
        return records::remove_attachment_files(open_, files);
    }

    // Whether the local version is that of an object older than `newer` in the record's folder:
    // then this device is behind (restored from a backup, say) rather than in conflict.
    VaultResult<bool> is_behind(const ObjectHead& head, std::int64_t newer, const RecordPayload& local) {
        for (std::int64_t seq : head.seqs) {
            if (seq >= newer) continue;
            auto found = examine(head.object_id, seq);
            if (!found) return tl::unexpected(found.error());
            const Verified* v = std::get_if<Verified>(&*found);
            if (v && v->payload && same_content(local, v->payload)) return true;
        }
        return false;
    }

    VaultResult<void> take(const ObjectHead& head, const std::optional<SyncItem>& item, const Verified& v) {
        const std::int64_t seq = v.object.revision;
        if (item && item->waiting()) {
            auto local = load_record_payload(open_, head.object_id);
            if (!local) return tl::unexpected(local.error());
            const bool deleted_here = item->sync_status == kTombstonePending;
            const std::optional<RecordPayload> mine = deleted_here ? std::nullopt : *local;
            // Both devices arrived at the same version (the same edit, or the same records queued
            // again after a change of folder): nothing to choose between.
            if (same_content(mine, v.payload)) {
                if (auto r = upsert_sync_item(open_.conn, open_.vault_id, head.object_id, seq, seq, kSynced); !r)
                    return r;
                ++summary_.pulled;
                return {};
            }
            bool behind = false;
            if (mine) {
                auto b = is_behind(head, seq, *mine);
                if (!b) return tl::unexpected(b.error());
                behind = *b;
            }
            if (!behind) {
                if (auto r = record_conflict(open_, pseudonym_, v.object, *item, mine); !r) return r;
                ++summary_.conflicts;
                return {};
            }
        }

        if (v.object.tombstone) {
            if (auto r = apply_remote_tombstone(open_, head.object_id, ItemWrite{seq, seq, kSynced}, &deleted_files_); !r)
                return r;
        } else {
            auto applied = apply_remote_record(open_, *v.payload, head.object_id);
            if (!applied) {
                // A payload about rows that are not its record's is the author's fault, not the run's.
                if (applied.error().code() == ErrorCode::SyncSignatureInvalid) {
                    ++refused_folders_;
                    return refuse(head.object_id, seq, Refusal::BadPayload);
                }
                return applied;
            }
            if (auto r = upsert_sync_item(open_.conn, open_.vault_id, head.object_id, seq, seq, kSynced); !r)
                return r;
        }
        ++summary_.pulled;
        return {};
    }

    // The first revision at or above `from` that no file of the record's folder holds; nothing past
    // the largest revision.
    std::optional<std::int64_t> free_revision(std::string_view object_id, std::int64_t from) const {
        if (from < 1 || from > kMaxRevision) return std::nullopt;
        const auto it = heads_.find(object_id);
        if (it == heads_.end()) return from;
        // The numbers are sorted newest first; walk up from the oldest.
        for (auto n = it->second.seqs.rbegin(); n != it->second.seqs.rend(); ++n) {
            if (*n < from) continue;
            if (*n > from) break;
            if (from == kMaxRevision) return std::nullopt;
            ++from;
        }
        return from;
    }

    // An object built for a waiting row, not yet published.
    struct Outgoing {
        std::string object_id;
        bool tombstone = false;
        RecordPayload payload;
        std::int64_t parent = 0;
        std::int64_t revision = 0;
        Bytes bytes;
    };

    VaultResult<Bytes> object_bytes(const Outgoing& out) {
        auto object = build_remote_object(open_, out.object_id, out.revision, out.parent, out.tombstone, out.payload);
        if (!object) return tl::unexpected(object.error());
        return remote_object_to_bytes(*object);
    }

    // The object of a waiting row at the first free revision above what it must follow; nothing for
    // a record that is gone without a deletion to push (left waiting).
    VaultResult<std::optional<Outgoing>> outgoing(const SyncItem& row) {
        Outgoing out;
        out.object_id = row.object_id;
        out.tombstone = row.sync_status == kTombstonePending;
        if (!out.tombstone) {
            auto loaded = load_record_payload(open_, row.object_id);
            if (!loaded) return tl::unexpected(loaded.error());
            if (!*loaded) return std::optional<Outgoing>{};
            out.payload = std::move(**loaded);
        }
        out.parent = std::clamp<std::int64_t>(row.remote_revision, 0, kMaxRevision - 1);
        // Above the newest object that verified; what is refused decides nothing, and a
        // reader finds the new object below it too.
        const auto seen = verified_.find(row.object_id);
        const std::int64_t verified = seen == verified_.end() ? 0 : seen->second;
        auto revision = free_revision(
            row.object_id, std::max({std::clamp<std::int64_t>(row.local_revision, 1, kMaxRevision), out.parent + 1,
                                     std::min(verified, kMaxRevision - 1) + 1}));
        // A number another trusted device's hint says it published under is taken, even when its
        // object is not there (not delivered yet, or removed): two devices never own one revision.
        // Hints are not signed, so they move a revision up by a few numbers at most.
        for (int skipped = 0; revision && skipped < kHintedNumbersSkipped &&
                              suspects_.contains(std::pair(row.object_id, *revision)) && *revision < kMaxRevision;
             ++skipped)
            revision = free_revision(row.object_id, *revision + 1);
        if (!revision) return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "no revision left"));
        out.revision = *revision;
        auto bytes = object_bytes(out);
        if (!bytes) return tl::unexpected(bytes.error());
        out.bytes = std::move(*bytes);
        return std::optional<Outgoing>(std::move(out));
    }

    // An object whose revision another device took since the listing: look again and go above it.
    VaultResult<void> publish_above_taken(Outgoing& out) {
        for (int attempt = 1; attempt < kPushAttempts; ++attempt) {
            const std::string id[] = {out.object_id};
            auto relisted = adapter_.list_object_folders(pseudonym_, id);
            if (!relisted) return tl::unexpected(relisted.error());
            for (ObjectHead& head : relisted->heads)
                if (head.object_id == out.object_id) heads_[head.object_id] = std::move(head);
            auto revision = out.revision < kMaxRevision ? free_revision(out.object_id, out.revision + 1) : std::nullopt;
            if (!revision) return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "no revision left"));
            out.revision = *revision;
            auto bytes = object_bytes(out);
            if (!bytes) return tl::unexpected(bytes.error());
            out.bytes = std::move(*bytes);
            auto put = adapter_.put_object(pseudonym_, out.object_id, out.revision, out.bytes);
            if (!put) return tl::unexpected(put.error());
            if (*put == PutOutcome::Published) return {};
        }
        return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object revision taken"));
    }

    // The rows that took their objects, settled together.
    VaultResult<void> settle_pushed(std::span<const Outgoing> pushed) {
        auto tx = database::Transaction::begin(open_.conn);
        if (!tx) return tl::unexpected(tx.error());
        for (const Outgoing& out : pushed) {
            if (auto r = upsert_sync_item(open_.conn, open_.vault_id, out.object_id, out.revision, out.revision,
                                          out.tombstone ? kTombstone : kSynced);
                !r)
                return r;
        }
        if (auto r = tx->commit(); !r) return r;
        summary_.pushed += static_cast<std::uint32_t>(pushed.size());
        return {};
    }

    // Publishes a batch of objects together, then records them as pushed: a row is settled only
    // once its object is on disk.
    VaultResult<void> push_batch(std::vector<Outgoing>& batch) {
        std::vector<ObjectToPut> puts;
        puts.reserve(batch.size());
        for (const Outgoing& out : batch) puts.push_back({out.object_id, out.revision, out.bytes});
        std::optional<HintSegment> segment = batch_hint(batch);
        const Bytes hint_bytes = segment ? hint_to_bytes(*segment) : Bytes();
        const HintToPut hint{open_.device_id, segment ? segment->seq : 0, hint_bytes, kKeptHints};
        auto outcomes = adapter_.put_objects(pseudonym_, puts, segment ? &hint : nullptr);
        if (!outcomes) return tl::unexpected(outcomes.error());
        if (outcomes->size() != batch.size() + (segment ? 1 : 0))
            return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object revision taken"));
        // A hint number taken meanwhile (this device's folder restored, say): the next free one.
        // A hint that cannot be written at all is left out; readers then find the objects by a
        // whole listing, and the objects are never pushed again for it.
        if (segment && outcomes->back() != PutOutcome::Published) publish_hint(*segment);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if ((*outcomes)[i] == PutOutcome::Published) continue;
            if (auto r = publish_above_taken(batch[i]); !r) return r;
        }
        return settle_pushed(batch);
    }

    // The hint of a batch, published with it and in place before its objects: a reader that finds
    // it before the objects (as a file-synchronisation tool may deliver them) waits for them, while
    // an object without its hint would stay unseen until a whole listing. Nothing for a store
    // without hints.
    std::optional<HintSegment> batch_hint(const std::vector<Outgoing>& batch) {
        if (batch.empty() || !hints_kept_ || next_hint_ > kMaxRevision) return std::nullopt;
        HintSegment segment{1, pseudonym_, open_.device_id, next_hint_++, {}};
        segment.objects.reserve(batch.size());
        for (const Outgoing& out : batch) segment.objects.push_back({out.object_id, out.revision});
        return segment;
    }

    void publish_hint(HintSegment segment) {
        for (int attempt = 0; attempt < kPushAttempts && next_hint_ <= kMaxRevision; ++attempt) {
            segment.seq = next_hint_++;
            auto put = adapter_.put_hint(pseudonym_, open_.device_id, segment.seq, hint_to_bytes(segment), kKeptHints);
            if (!put || *put == PutOutcome::Published) return;
        }
    }

    VaultResult<void> push() {
        auto waiting = waiting_items(open_.conn, open_.vault_id);
        if (!waiting) return tl::unexpected(waiting.error());
        std::vector<Outgoing> batch;
        for (const SyncItem& row : *waiting) {
            // A record in conflict waits for the user's choice; pushing it would bury the other
            // device's version under this one.
            if (row.conflict_id) continue;
            auto out = outgoing(row);
            if (!out) return tl::unexpected(out.error());
            if (!*out) continue;
            batch.push_back(std::move(**out));
            if (batch.size() == kPushBatch) {
                if (auto r = push_batch(batch); !r) return r;
                batch.clear();
            }
        }
        return push_batch(batch);
    }

    vault::UnlockedVault& open_;
    SyncAdapter& adapter_;
    const std::string pseudonym_;
    Heads heads_;
    std::map<std::string, std::int64_t, std::less<>> known_;     // remote revision per record at the pull
    std::map<std::string, std::int64_t, std::less<>> verified_;
    std::map<std::string, std::optional<Bytes>, std::less<>> authors_;  // signing key per trusted author
    std::vector<std::string> deleted_files_;  // blob references of the records the batch deleted
    std::map<std::pair<std::string, std::int64_t>, std::variant<Verified, Refusal>> examined_;  // ahead of the pull  // newest verified revision per record
    // The hints (src/sync/hints.hpp): whether the store keeps them, this device's next number, each
    // other device's cursor at the start and, when the cursors jump, where to; the hints read; the
    // known revisions of the records they name; the author of every object examined ("" when
    // refused); and what the next run is to remember.
    bool hints_kept_ = false;
    bool listed_whole_ = false;
    bool force_cursors_ = false;
    std::int64_t next_hint_ = 1;
    std::map<std::string, std::int64_t, std::less<>> start_, forced_;
    std::vector<OpenHint> open_hints_;
    std::map<std::string, std::int64_t, std::less<>> hinted_known_;
    std::map<std::pair<std::string, std::int64_t>, std::string> authors_seen_;
    std::set<std::string, std::less<>> unreadable_;  // object folders the listing could not read
    // What other devices' hints name, by record and revision.
    std::set<std::pair<std::string, std::int64_t>> suspects_;
    std::string stored_state_ = "{}";
    HintState next_state_;
    SyncSummary summary_;
    std::uint32_t listed_ = 0;           // object folders (and unreadable ones) the listing found
    std::uint32_t refused_folders_ = 0;  // of those, the ones where something was refused and nothing taken
    std::uint32_t logged_refusals_ = 0;    // first refusals of this run logged one by one
    std::uint32_t unlogged_refusals_ = 0;  // and the ones past them, for one event
    ErrorCode first_refusal_code_ = ErrorCode::SyncSignatureInvalid;
};

VaultResult<void> journal_update(vault::UnlockedVault& open, std::string_view sql, std::string_view first,
                                 std::string_view second) {
    auto st = database::Statement::prepare(open.conn, sql);
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, first);
    if (!second.empty()) st->bind_text(2, second);
    return st->run();
}

// The journal's error and the "sync_error" event for a run that failed, or took nothing in.
VaultResult<void> record_failure(vault::UnlockedVault& open, std::string_view code) {
    auto tx = database::Transaction::begin(open.conn);
    if (!tx) return tl::unexpected(tx.error());
    if (auto r = journal_update(open, "UPDATE sync_journal SET last_error=?1, updated_at=?2", code,
                                clock::now_rfc3339());
        !r)
        return r;
    if (auto r = audit::append(open.audit_log(), {.type = audit::events::sync_error,
                                                  .summary = "Sync run failed",
                                                  .details = audit::Details(audit_details::SyncError{std::string(code)})});
        !r)
        return r;
    return tx->commit();
}

}  // namespace

VaultResult<SyncSummary> sync_with(vault::UnlockedVault& open, SyncAdapter& adapter, LastRun& last_run) {
    Run run(open, adapter);
    auto summary = run.go();
    last_run.rejected = run.rejected_so_far();
    if (!summary) {
        const VaultError error = summary.error();
        if (auto r = record_failure(open, error.code_str()); !r) return tl::unexpected(r.error());
        return tl::unexpected(error);
    }
    if (summary->all_rejected) {
        if (auto r = record_failure(open, run.all_rejected_code()); !r) return tl::unexpected(r.error());
        return summary;
    }
    const std::string now = clock::now_rfc3339();
    if (auto r = journal_update(open,
                                "UPDATE sync_journal SET last_synced_at=?1, last_error=NULL, updated_at=?1, "
                                "device_heads_json=?2",
                                now, run.hint_state());
        !r)
        return tl::unexpected(r.error());
    return summary;
}

VaultResult<SyncSummary> sync_now(vault::UnlockedVault& open, LastRun& last_run) {
    auto choice = current_adapter(open);
    if (!choice) return tl::unexpected(choice.error());
    if (!*choice) return tl::unexpected(VaultError(ErrorCode::NotConfigured, "sync is not enabled"));
    if ((*choice)->adapter != kLocalFolderAdapter)
        return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "unknown adapter " + (*choice)->adapter));
    LocalFolderAdapter adapter((*choice)->target);
    return sync_with(open, adapter, last_run);
}

}  // namespace qf::sync
