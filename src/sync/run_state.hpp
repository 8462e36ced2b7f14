// One synchronisation run as the files that carry it out share it (private to src/sync): the state
// a run gathers, and its steps by the file that holds them.
//
//   run.cpp       the run from start to end, its refusals and revocations, the journal
//   run_plan.cpp  which folders to list, from the hints of other devices, and their cursors
//   run_pull.cpp  reading, checking and taking in other devices' objects
//   run_push.cpp  publishing this device's changes as new objects, with their hint
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "src/records/records.hpp"
#include "src/sync/adapter.hpp"
#include "src/sync/hints.hpp"
#include "src/sync/items.hpp"
#include "src/sync/remote_object.hpp"
#include "src/sync/run.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

// Every object folder the listing found, by name.
using Heads = std::map<std::string, ObjectHead, std::less<>>;

// Why an object was refused, for its audit event.
enum class Refusal { Unreadable, Malformed, Misplaced, Untrusted, BadSignature, BadPayload };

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

    VaultResult<SyncSummary> go();

    // What the run remembers of the hints for the next one.
    std::string hint_state() const;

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

    // A batch's newest objects read ahead, on other threads while the run takes in the batch
    // before: each fetched (within its share of the budget) and, when its author's key was
    // known at the start, checked; the run looks up the other authors and checks the rest.
    struct Ahead {
        std::vector<std::pair<std::string, std::int64_t>> wanted;  // folder and number
        std::vector<std::variant<RemoteObject, Refusal>> fetched;
        std::vector<char> held;  // within the budget; the rest are let go
        std::vector<std::optional<std::variant<Verified, Refusal>>> checked;
    };

    // What another device's object meets here (Moved: nothing, it is taken), and this device's
    // version it was compared with (nothing for a deletion, or when no comparison was needed).
    struct Meeting {
        records::Parting parting = records::Parting::Moved;
        std::optional<RecordPayload> mine;
    };

    // An object built for a waiting row, not yet published; its bytes are made with its batch's.
    struct Outgoing {
        std::string object_id;
        bool tombstone = false;
        RecordPayload payload;
        std::int64_t parent = 0;
        std::int64_t revision = 0;
        Bytes bytes;
    };

    // A batch of objects being written on a thread of their own while the run reads the next
    // batch's rows; the batch's rows are settled once the write is back.
    struct InFlight {
        std::vector<Outgoing> batch;
        std::optional<HintSegment> segment;
        Bytes hint_bytes;
        VaultResult<std::vector<PutOutcome>> outcomes;
    };

    // run.cpp
    VaultResult<bool> every_folder_refused(bool some_folders_only);
    VaultResult<void> learn_own_revocation();
    VaultResult<void> publish_revocations();
    VaultResult<void> refuse(std::string_view object_id, std::int64_t seq, Refusal why);
    VaultResult<void> log_unlogged_refusals();

    // run_plan.cpp
    VaultResult<std::optional<std::vector<std::string>>> plan_listing();
    std::int64_t next_own_hint(const std::vector<std::int64_t>& numbers);
    VaultResult<bool> shows(const HintEntry& e);
    VaultResult<void> advance_cursors();

    // run_pull.cpp
    VaultResult<bool> take_back(const ObjectCopy& copy);
    VaultResult<bool> put_back(const ObjectCopy& copy, const Bytes& bytes);
    VaultResult<void> meet_twin(const ObjectHead& head, const RemoteObject& written);
    VaultResult<std::optional<RemoteObject>> copied_object(const ObjectCopy& copy, const Bytes& bytes);
    std::variant<RemoteObject, Refusal> fetch(std::string_view object_id, std::int64_t seq,
                                              std::uint64_t max_bytes = kMaxObjectBytes);
    VaultResult<std::optional<Bytes>> author_key(const RemoteObject& object);
    std::variant<Verified, Refusal> check(RemoteObject object, const std::optional<Bytes>& key) const;
    VaultResult<std::variant<Verified, Refusal>> examine(std::string_view object_id, std::int64_t seq);
    Ahead wanted_ahead(std::span<const ObjectHead> heads) const;
    void read_ahead(Ahead& ahead, const std::map<std::string, std::optional<Bytes>, std::less<>>& keys);
    void start_reading_ahead(std::span<const ObjectHead> heads);
    VaultResult<void> examine_ahead(std::span<const ObjectHead> heads);
    VaultResult<void> pull(const ObjectHead& head);
    static bool holds(const ObjectHead& head, std::int64_t seq);
    VaultResult<void> queue_again(records::SyncItem& row);
    VaultResult<void> check_current(const ObjectHead& head, std::optional<records::SyncItem>& item);
    VaultResult<void> republish_missing_folders();
    VaultResult<void> pull_batch(std::span<const ObjectHead> heads, std::span<const ObjectHead> next);
    VaultResult<records::Parting> compare_versions(const ObjectHead& head, const std::optional<RecordPayload>& mine,
                                                   const Verified& theirs);
    VaultResult<Meeting> meet(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                              const Verified& v);
    VaultResult<void> apply(const ObjectHead& head, const Verified& v);
    VaultResult<void> in_step(std::string_view object_id, std::int64_t seq);
    VaultResult<void> raise_conflict(records::SyncItem item, const Verified& v,
                                     const std::optional<RecordPayload>& mine);
    VaultResult<void> act(const ObjectHead& head, const std::optional<records::SyncItem>& item, const Verified& v,
                          const Meeting& met);
    VaultResult<void> take(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                           const Verified& v);
    VaultResult<bool> edited_since(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                                   const Verified& v);
    VaultResult<void> meet_own(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                               const Verified& v);

    // run_push.cpp
    VaultResult<bool> awaits_hinted(const std::string& object_id);
    std::optional<std::int64_t> free_revision(std::string_view object_id, std::int64_t from) const;
    VaultResult<Bytes> object_bytes(const Outgoing& out) const;
    VaultResult<std::optional<Outgoing>> outgoing(const records::SyncItem& row);
    VaultResult<void> seal_batch(std::vector<Outgoing>& batch) const;
    VaultResult<bool> unpulled_from_another(const Outgoing& out);
    VaultResult<bool> publish_above_taken(Outgoing& out);
    VaultResult<void> settle_pushed(std::span<const Outgoing> pushed);
    VaultResult<void> start_batch(std::vector<Outgoing> batch);
    VaultResult<void> finish_batch();
    std::optional<HintSegment> batch_hint(const std::vector<Outgoing>& batch);
    void publish_hint(HintSegment segment);
    VaultResult<void> push();

    vault::UnlockedVault& open_;
    SyncAdapter& adapter_;
    const std::string pseudonym_;
    Heads heads_;
    // The first run since sync was switched on here: what the folder holds under this device's
    // identity is taken in like any device's (src/sync/config.hpp).
    bool adopting_ = false;
    std::map<std::string, std::int64_t, std::less<>> known_;     // remote revision per record at the pull
    std::map<std::string, std::int64_t, std::less<>> verified_;  // newest verified revision per record
    std::map<std::string, std::optional<Bytes>, std::less<>> authors_;  // signing key per trusted author
    std::vector<std::string> deleted_files_;  // blob references of the records the batch deleted
    std::map<std::pair<std::string, std::int64_t>, std::variant<Verified, Refusal>> examined_;  // ahead of the pull
    // The hints (src/sync/hints.hpp): whether the store keeps them, this device's next number, each
    // other device's cursor at the start and, when the cursors jump, where to; the hints read; the
    // known revisions of the records they name; the author of every object examined ("" when
    // refused); and what the next run is to remember.
    bool hints_kept_ = false;
    bool listed_whole_ = false;
    bool force_cursors_ = false;
    bool daily_listing_ = false;  // the day's whole listing is due (or nothing is remembered)
    std::int64_t next_hint_ = 1;
    std::map<std::string, std::int64_t, std::less<>> start_, forced_;
    std::vector<OpenHint> open_hints_;
    std::map<std::string, std::int64_t, std::less<>> hinted_known_;
    std::map<std::pair<std::string, std::int64_t>, std::string> authors_seen_;
    std::set<std::string, std::less<>> unreadable_;  // object folders the listing could not read
    // The copies of other devices' objects beside an object, that verify, by record and number.
    std::set<std::pair<std::string, std::int64_t>> copies_;
    // Records whose object a tool set aside and could not be put back (something came under its
    // number since the listing).
    std::set<std::string, std::less<>> set_aside_;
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
    // The next batch read ahead, and the thread reading it (joined before what it fills goes).
    std::unique_ptr<Ahead> next_ahead_;
    std::jthread reader_;
    // The batch of the push being written, and the thread writing it (joined before it goes).
    std::unique_ptr<InFlight> in_flight_;
    std::jthread writer_;
};

}  // namespace qf::sync
