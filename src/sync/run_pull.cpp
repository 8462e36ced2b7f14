// The pull: every listed folder's newest object that verifies, read and checked (ahead on a few
// threads where there are many), then taken in as the record's version, as a conflict, or as the
// same version; and the records whose objects are gone, queued to be published again.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "src/devices/devices.hpp"
#include "src/records/records.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/run_state.hpp"

namespace qf::sync {

namespace {

// Below this many new objects in a batch, examining them ahead on other threads gains nothing.
constexpr std::size_t kExamineAheadFrom = 16;
// The bytes of objects a batch holds examined ahead, whatever the folder's writers put in it: an
// object read past this is let go and examined in its turn, one at a time, as without read-ahead.
constexpr std::size_t kExamineAheadBytes = 64u << 20;

// A version as records compare it, viewed in `slot`: nullptr for a deletion.
const records::MovedRecord* rows_of(const std::optional<RecordPayload>& version,
                                    std::optional<records::MovedRecord>& slot) {
    if (!version) return nullptr;
    slot.emplace(moved_rows(*version));
    return &*slot;
}

// Where the record here stands to another version's content: holding it now, having held it in a
// stored revision and moved on since, or neither (a deletion on either side, or a content that does
// not open here, tells nothing).
enum class Held { No, Now, Before };
VaultResult<Held> held_here(vault::UnlockedVault& open, std::string_view record_id,
                            const std::optional<RecordPayload>& here,
                            const std::optional<RecordPayload>& other) {
    std::optional<records::MovedRecord> here_slot, other_slot;
    const records::MovedRecord* mine = rows_of(here, here_slot);
    const records::MovedRecord* theirs = rows_of(other, other_slot);
    if (mine == nullptr || theirs == nullptr) return Held::No;
    if (records::same_rows(mine, theirs)) return Held::Now;
    auto now = records::moved_snapshot(open, *mine);
    auto before = records::moved_snapshot(open, *theirs);
    if (!now || !before) return Held::No;
    if (records::same_content(*now, *before)) return Held::Now;
    auto held = records::holds_content(open, record_id, *before);
    if (!held) return tl::unexpected(held.error());
    return *held ? Held::Before : Held::No;
}

}  // namespace

// A folder kept in step by a file-synchronisation tool publishes without replacing only on this
// machine: when two devices pushed the same revision before either saw the other's, the tool
// keeps one object under the name and the other as a copy beside it. A copy of this device's
// own push, displaced by another device's object while the record here still stands at that
// revision, means the push was lost: the record is queued again and its known revision put
// below the displacing object, so the pull below meets that object as a conflict (or as the
// same version) and the push goes above it. The copy is removed once the queue says so.
// Copies of other devices' objects beside an object are left to their authors.
//
// A copy with nothing under its number (the tool has not put the other object in its place
// yet, or never will) is put back there as it was written, by whichever device finds it, once
// it verifies: left aside, it would keep its author's edit from the others for good without a
// word, and a later edit of theirs would replace it unseen. Under its own number it goes above
// nothing, so it buries nothing: should the tool then bring another object to that number, one
// of the two is set aside again and its author meets the other as above. Answers whether it
// was put back.
VaultResult<bool> Run::take_back(const ObjectCopy& copy) {
    const auto copied = adapter_.get_copy(pseudonym_, copy);
    if (!copied) return false;
    auto verified = copied_object(copy, *copied);
    if (!verified) return tl::unexpected(verified.error());
    if (!*verified) return false;
    const RemoteObject& mine = **verified;
    const auto head = heads_.find(copy.object_id);
    if (head == heads_.end() || !holds(head->second, copy.seq)) return put_back(copy, *copied);
    if (mine.device_id != open_.device_id) {
        copies_.emplace(copy.object_id, copy.seq);
        return false;
    }
    auto bytes = adapter_.get_object(pseudonym_, copy.object_id, copy.seq);
    if (!bytes) return false;
    auto standing = read_remote_object(*bytes);
    if (!standing) return false;
    if (standing->device_id == open_.device_id && standing->payload_hash != mine.payload_hash &&
        standing->vault == pseudonym_ && standing->object_id == copy.object_id && standing->revision == copy.seq &&
        verify_object(open_.identity.public_keys().signing, *standing)) {
        // Two objects at one number under this device's identity, both signed with its key: this
        // device never writes a number twice, so another computer holds the identity and the tool
        // set one of the two aside. Going on, each would keep the other's edit hidden for good.
        if (!adopting_) return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, std::string(kIdentityInUse)));
        // Sync switched off and on here since: both were written before this vault's state here
        // began, and each meets the record here like any device's object.
        for (const RemoteObject* written : {static_cast<const RemoteObject*>(&*standing), &mine})
            if (auto r = meet_twin(head->second, *written); !r) return tl::unexpected(r.error());
        if (auto r = adapter_.remove_copy(pseudonym_, copy); !r) return tl::unexpected(r.error());
        return false;
    }
    auto item = records::read_sync_item(open_.conn, open_.vault_id, copy.object_id);
    if (!item) return tl::unexpected(item.error());
    if (!*item || (*item)->remote_revision != copy.seq) return false;
    if (standing->device_id == open_.device_id) {
        // Its own object is in place again (put back by an earlier run): the copy tells nothing more.
        if (standing->payload_hash != mine.payload_hash) return false;
        if (auto r = adapter_.remove_copy(pseudonym_, copy); !r) return tl::unexpected(r.error());
        return false;
    }
    if (standing->payload_hash != mine.payload_hash) {
        const records::SyncItem& row = **item;
        const bool deletion =
            row.sync_status == records::kSyncTombstone || row.sync_status == records::kSyncTombstonePending;
        const std::string_view status = row.waiting() ? std::string_view(row.sync_status)
                                        : deletion    ? records::kSyncTombstonePending
                                                      : records::kSyncPending;
        if (auto r = records::upsert_sync_item(open_.conn, open_.vault_id, copy.object_id, row.local_revision,
                                               copy.seq - 1, status);
            !r)
            return tl::unexpected(r.error());
    }
    if (auto r = adapter_.remove_copy(pseudonym_, copy); !r) return tl::unexpected(r.error());
    return false;
}

// One of two objects at one number under this device's identity, met with the record here as
// another device's would be: the same version, a newer one, or a conflict. A version already kept
// beside an open conflict is nothing new.
VaultResult<void> Run::meet_twin(const ObjectHead& head, const RemoteObject& written) {
    auto checked = check(written, std::optional<Bytes>(open_.identity.public_keys().signing));
    const Verified* v = std::get_if<Verified>(&checked);
    if (v == nullptr) return {};
    auto item = records::read_sync_item(open_.conn, open_.vault_id, head.object_id);
    if (!item) return tl::unexpected(item.error());
    auto met = meet(head, *item, *v);
    if (!met) return tl::unexpected(met.error());
    if (met->parting == records::Parting::Same && *item && (*item)->conflict_id) return {};
    return act(head, *item, *v, *met);
}

// A copy with nothing under its number, put back there. The record's folder then lists it.
VaultResult<bool> Run::put_back(const ObjectCopy& copy, const Bytes& bytes) {
    auto put = adapter_.put_object(pseudonym_, copy.object_id, copy.seq, bytes);
    if (!put) return tl::unexpected(put.error());
    if (*put != PutOutcome::Published) {
        // Something came under its number since the listing: the next run looks; published again
        // above it now, this device's version could bury it.
        set_aside_.insert(copy.object_id);
        return false;
    }
    ObjectHead& head = heads_[copy.object_id];
    head.object_id = copy.object_id;
    head.seqs.insert(std::upper_bound(head.seqs.begin(), head.seqs.end(), copy.seq, std::greater<>()), copy.seq);
    head.seq = head.seqs.front();
    return true;
}

// The object a copy holds, when it is one for the copy's place from this device or one it trusts,
// and its signature holds; nothing otherwise.
VaultResult<std::optional<RemoteObject>> Run::copied_object(const ObjectCopy& copy, const Bytes& bytes) {
    using Found = std::optional<RemoteObject>;
    auto object = read_remote_object(bytes);
    if (!object || object->vault != pseudonym_ || object->object_id != copy.object_id || object->revision != copy.seq)
        return Found{};
    auto key = author_key(*object);
    if (!key) return tl::unexpected(key.error());
    if (!*key || !verify_object(**key, *object)) return Found{};
    return Found(std::move(*object));
}

// The object file at that place, read (at most max_bytes) and checked for its place.
std::variant<RemoteObject, Refusal> Run::fetch(std::string_view object_id, std::int64_t seq,
                                               std::uint64_t max_bytes) {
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
VaultResult<std::optional<Bytes>> Run::author_key(const RemoteObject& object) {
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

// The signature under the author's key (none: an author this device does not trust), then the
// payload. Touches nothing of the run or the vault.
std::variant<Verified, Refusal> Run::check(RemoteObject object, const std::optional<Bytes>& key) const {
    if (!key) return Refusal::Untrusted;
    if (!verify_object(*key, object)) return Refusal::BadSignature;
    // A deletion carries no record; its sealed payload still has to be the one signed.
    auto opened = open_remote_payload(open_.keys.domain(vault::Domain::Sync), pseudonym_, object);
    if (!opened) return Refusal::BadPayload;
    Verified out{std::move(object), std::nullopt};
    if (!out.object.tombstone) out.payload = std::move(*opened);
    return out;
}

// The object at that place, checked for its place, its author, its signature and its payload.
// An object naming this device is checked against this device's own key, like any other.
VaultResult<std::variant<Verified, Refusal>> Run::examine(std::string_view object_id, std::int64_t seq) {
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
    return check(std::move(object), *key);
}

// The newest object of every folder in the batch that holds something new.
Run::Ahead Run::wanted_ahead(std::span<const ObjectHead> heads) const {
    Ahead ahead;
    for (const ObjectHead& head : heads) {
        const auto k = known_.find(head.object_id);
        if (k == known_.end() || head.seq > k->second) ahead.wanted.emplace_back(head.object_id, head.seq);
    }
    if (ahead.wanted.size() < kExamineAheadFrom) ahead.wanted.clear();
    return ahead;
}

// Reads the wanted objects on a few threads, and checks those whose author's key is in `keys`.
// Touches nothing of the run or the vault but the folder, so that it can run beside the run.
void Run::read_ahead(Ahead& ahead, const std::map<std::string, std::optional<Bytes>, std::less<>>& keys) {
    const std::size_t count = ahead.wanted.size();
    ahead.fetched.assign(count, Refusal::Unreadable);
    ahead.held.assign(count, 0);
    ahead.checked.assign(count, std::nullopt);
    // Two batches may be held at once (one taken in while the next is read): each gets half.
    constexpr std::uint64_t budget = kExamineAheadBytes / 2;
    std::atomic<std::uint64_t> held_bytes{0};
    parallel::in_parallel(count, [&](std::size_t i) {
        const auto& [object_id, seq] = ahead.wanted[i];
        // Counted before anything is read, twice over (the object's text, and the payload it
        // opens to), from the file's length; the read stops at that length.
        auto size = adapter_.object_size(pseudonym_, object_id, seq);
        if (!size || *size > kMaxObjectBytes) return;
        const std::uint64_t cost = 2 * std::max<std::uint64_t>(*size, 1);
        for (std::uint64_t now = held_bytes.load();;) {
            if (now + cost > budget) return;
            if (held_bytes.compare_exchange_weak(now, now + cost)) break;
        }
        ahead.fetched[i] = fetch(object_id, seq, *size);
        // One that grew since is examined in its turn, as one past the budget is.
        if (const Refusal* why = std::get_if<Refusal>(&ahead.fetched[i]); why && *why == Refusal::Unreadable) return;
        ahead.held[i] = 1;
        if (const Refusal* why = std::get_if<Refusal>(&ahead.fetched[i])) {
            ahead.checked[i] = *why;
            return;
        }
        const RemoteObject& object = std::get<RemoteObject>(ahead.fetched[i]);
        const auto key = keys.find(object.device_id);
        if (key == keys.end()) return;
        ahead.checked[i] = check(std::move(std::get<RemoteObject>(ahead.fetched[i])), key->second);
    });
}

// Starts reading the next batch ahead on a thread of its own, with the authors known so far; where
// no thread is to be had, that batch is examined in its turn.
void Run::start_reading_ahead(std::span<const ObjectHead> heads) {
    auto ahead = std::make_unique<Ahead>(wanted_ahead(heads));
    if (ahead->wanted.empty()) return;
    auto keys = authors_;
    keys.insert_or_assign(open_.device_id, std::optional<Bytes>(open_.identity.public_keys().signing));
    try {
        reader_ = std::jthread([this, target = ahead.get(), keys = std::move(keys)] { read_ahead(*target, keys); });
    } catch (const std::system_error&) {
        return;
    }
    next_ahead_ = std::move(ahead);
}

// The newest object of every folder in the batch that holds something new, examined ahead:
// reading, signature checks and opening are most of a first pull, and each object's are
// independent of the others', so they are done on a few threads, for the next batch while this
// one is taken in. The run then takes them in order as before.
VaultResult<void> Run::examine_ahead(std::span<const ObjectHead> heads) {
    std::unique_ptr<Ahead> ahead;
    if (next_ahead_) {
        reader_.join();
        ahead = std::move(next_ahead_);
    } else {
        ahead = std::make_unique<Ahead>(wanted_ahead(heads));
        if (ahead->wanted.empty()) return {};
        read_ahead(*ahead, {});
    }
    const std::size_t count = ahead->wanted.size();
    std::vector<std::optional<Bytes>> keys(count);
    std::vector<char> to_check(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (!ahead->held[i] || ahead->checked[i]) continue;
        const RemoteObject& object = std::get<RemoteObject>(ahead->fetched[i]);
        auto key = author_key(object);
        if (!key) return tl::unexpected(key.error());
        keys[i] = std::move(*key);
        to_check[i] = 1;
    }
    parallel::in_parallel(count, [&](std::size_t i) {
        if (to_check[i]) ahead->checked[i] = check(std::move(std::get<RemoteObject>(ahead->fetched[i])), keys[i]);
    });
    for (std::size_t i = 0; i < count; ++i)
        if (ahead->held[i])
            examined_.insert_or_assign(std::move(ahead->wanted[i]), std::move(*ahead->checked[i]));
    return {};
}

// The record's current version is the newest object above the known revision that verifies;
// newer ones that do not are refused and the next older one is tried.
VaultResult<void> Run::pull(const ObjectHead& head) {
    // Most folders of a run hold nothing new: no need to read their row, as long as the object
    // this device knows as the record's current version is still listed and no hint says that
    // another device published under its number.
    if (const auto k = known_.find(head.object_id);
        k != known_.end() && head.seq <= k->second && (k->second == 0 || holds(head, k->second)) &&
        !suspects_.contains(std::pair(head.object_id, k->second)))
        return {};
    auto item = records::read_sync_item(open_.conn, open_.vault_id, head.object_id);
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
        if (adopting_) {
            auto ahead = edited_since(head, *item, v);
            if (!ahead) return tl::unexpected(ahead.error());
            if (*ahead) return {};
        }
        if (v.object.device_id == open_.device_id) return meet_own(head, *item, v);
        return take(head, *item, v);
    }
    if (refused) ++refused_folders_;
    return {};
}

bool Run::holds(const ObjectHead& head, std::int64_t seq) {
    return std::binary_search(head.seqs.begin(), head.seqs.end(), seq, std::greater<>());
}

// The record queued again at its known revision, so that the push publishes this device's
// version above it.
VaultResult<void> Run::queue_again(records::SyncItem& row) {
    const bool deletion = row.sync_status == records::kSyncTombstone;
    row.sync_status = std::string(deletion ? records::kSyncTombstonePending : records::kSyncPending);
    return records::upsert_sync_item(open_.conn, open_.vault_id, row.object_id, row.local_revision,
                                     row.remote_revision, row.sync_status);
}

// Objects are never replaced, so the object a settled record's known revision names is the one
// this device took or gave, unless someone removed it. Gone (or junk in its place): this
// device's version is published again above it. Another device's version in its place (that
// device published under the freed number without having seen this one's) meets this one as
// any other device's object does, so that neither edit is buried. Only a number another
// device's hint names is read; the others are checked against the listing.
VaultResult<void> Run::check_current(const ObjectHead& head, std::optional<records::SyncItem>& item) {
    if (!item || item->waiting() || item->conflict_id || item->remote_revision <= 0) return {};
    const std::int64_t known = item->remote_revision;
    if (!holds(head, known)) return set_aside_.contains(head.object_id) ? VaultResult<void>{} : queue_again(*item);
    if (!suspects_.contains(std::pair(head.object_id, known))) return {};
    auto found = examine(head.object_id, known);
    if (!found) return tl::unexpected(found.error());
    const Verified* v = std::get_if<Verified>(&*found);
    authors_seen_[std::pair(head.object_id, known)] = v ? v->object.device_id : std::string();
    if (!v) {
        // A device trusted no longer wrote it: still the object this device took then.
        if (std::get<Refusal>(*found) == Refusal::Untrusted) return {};
        return queue_again(*item);
    }
    if (v->object.device_id == open_.device_id) return {};
    auto met = meet(head, item, *v);
    if (!met) return tl::unexpected(met.error());
    // The same version under that number changes nothing here.
    if (met->parting == records::Parting::Same) return {};
    if (auto r = act(head, item, *v, *met); !r) return r;
    auto reread = records::read_sync_item(open_.conn, open_.vault_id, head.object_id);
    if (!reread) return tl::unexpected(reread.error());
    item = std::move(*reread);
    return {};
}

// The records of a whole listing whose folder is gone altogether (or holds no object): published
// again. Nothing when the listing found nothing at all: the folder may just not be reachable now.
VaultResult<void> Run::republish_missing_folders() {
    if (!listed_whole_ || heads_.empty()) return {};
    for (const auto& [id, known] : known_) {
        if (known <= 0 || heads_.contains(id) || unreadable_.contains(id) || set_aside_.contains(id)) continue;
        auto item = records::read_sync_item(open_.conn, open_.vault_id, id);
        if (!item) return tl::unexpected(item.error());
        if (!*item || (*item)->waiting() || (*item)->conflict_id) continue;
        if (auto r = queue_again(**item); !r) return r;
    }
    return {};
}

// The records a batch of folders brings are written in one transaction: each record's write
// is whole on its own still, but the database writes its pages once per batch rather than once
// per record. A failed batch leaves nothing of it, and the index, which the writes kept
// current, is built again from what stays.
VaultResult<void> Run::pull_batch(std::span<const ObjectHead> heads, std::span<const ObjectHead> next) {
    if (auto r = examine_ahead(heads); !r) return r;
    start_reading_ahead(next);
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
    // The files of the records the batch deleted go once their rows are gone for good; what cannot
    // go (or names no file) is passed over, and the run goes on.
    const std::vector<std::string> files = std::exchange(deleted_files_, {});
    if (!done) return done;
    (void)records::remove_attachment_files(open_, files);
    return {};
}

// Which side changed, from the two versions and the older objects of the record's folder that the
// author of `theirs` held before it: those at or below its parent, and those it wrote itself.
// Records decide. Nothing is a deletion.
VaultResult<records::Parting> Run::compare_versions(const ObjectHead& head, const std::optional<RecordPayload>& mine,
                                                    const Verified& theirs) {
    const RemoteObject& object = theirs.object;
    const std::int64_t parent = object.parent_revision;
    std::optional<records::MovedRecord> here_rows, their_rows, earlier_rows;
    auto next = head.seqs.begin();
    std::optional<Verified> earlier;  // the older object handed out last
    const records::EarlierVersions older = [&]() -> VaultResult<const records::MovedRecord*> {
        while (next != head.seqs.end()) {
            const std::int64_t seq = *next++;
            if (seq >= object.revision) continue;
            auto found = examine(head.object_id, seq);
            if (!found) return tl::unexpected(found.error());
            Verified* v = std::get_if<Verified>(&*found);
            if (v == nullptr || !v->payload || (seq > parent && v->object.device_id != object.device_id)) continue;
            earlier_rows.reset();
            earlier = std::move(*v);
            return rows_of(earlier->payload, earlier_rows);
        }
        return nullptr;
    };
    return records::compare_device_version(rows_of(mine, here_rows), rows_of(theirs.payload, their_rows), older);
}

// Whether another device's object meets a change here that its author had not seen: the one
// decision of the pull, for a folder's newest object and for one found under the number this
// device took or gave. A record waiting to be sent changed here. A settled record did too, as
// the author sees it, when the object was written above an older revision than the one this
// device stands at: the author never saw this version (its object was late, or set aside), and
// taking the object would replace it unseen. Either way the rows decide: the same version is
// nothing to take; a version here that the author held before (an older object at or below the
// object's parent, or one it wrote itself) is one it moved on from (this device is behind,
// restored from a backup say); anything else is a conflict.
VaultResult<Run::Meeting> Run::meet(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                                    const Verified& v) {
    Meeting out;
    if (!item || (!item->waiting() && v.object.parent_revision >= item->remote_revision)) return out;
    if (item->sync_status != records::kSyncTombstonePending) {
        auto local = load_record_payload(open_, head.object_id);
        if (!local) return tl::unexpected(local.error());
        out.mine = std::move(*local);
    }
    auto parting = compare_versions(head, out.mine, v);
    if (!parting) return tl::unexpected(parting.error());
    out.parting = *parting;
    return out;
}

// Another device's version written here, the record then in step with its object.
VaultResult<void> Run::apply(const ObjectHead& head, const Verified& v) {
    const std::int64_t seq = v.object.revision;
    if (v.object.tombstone) {
        if (auto r = apply_remote_tombstone(open_, head.object_id,
                                            records::TombstoneRow{seq, seq, records::kSyncSynced},
                                            &deleted_files_);
            !r)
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
        if (auto r = in_step(head.object_id, seq); !r) return r;
    }
    ++summary_.pulled;
    return {};
}

// The record here is in step with the object at that revision.
VaultResult<void> Run::in_step(std::string_view object_id, std::int64_t seq) {
    return records::upsert_sync_item(open_.conn, open_.vault_id, object_id, seq, seq, records::kSyncSynced);
}

// Both versions kept for the user's choice; the one here waits to be sent until then, so that a
// choice for it publishes it above the other.
VaultResult<void> Run::raise_conflict(records::SyncItem item, const Verified& v,
                                      const std::optional<RecordPayload>& mine) {
    if (!item.waiting()) {
        if (auto r = queue_again(item); !r) return r;
    }
    if (auto r = record_conflict(open_, pseudonym_, v.object, item, mine); !r) return r;
    ++summary_.conflicts;
    return {};
}

// What the meeting decided: the same version leaves the record as it is, in step with the
// object; a conflict keeps both; otherwise the object is taken in.
VaultResult<void> Run::act(const ObjectHead& head, const std::optional<records::SyncItem>& item, const Verified& v,
                           const Meeting& met) {
    switch (met.parting) {
        case records::Parting::Same: {
            // Both devices arrived at the same version (the same edit, or the same records queued
            // again after a change of folder): nothing to choose between.
            if (auto r = in_step(head.object_id, v.object.revision); !r) return r;
            ++summary_.pulled;
            return {};
        }
        case records::Parting::Diverged: return raise_conflict(*item, v, met.mine);
        case records::Parting::Moved: break;
    }
    return apply(head, v);
}

VaultResult<void> Run::take(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                            const Verified& v) {
    auto met = meet(head, item, v);
    if (!met) return tl::unexpected(met.error());
    return act(head, item, v, *met);
}

// On the first run since sync was switched on here every record waits to be sent, and nothing says
// which version in the folder the record here grew from (a vault restored from a backup knows none).
// An object whose content the record here held before, and has been edited away from since, is that
// version: this device is ahead of it, not in conflict, and publishes its own version above it.
VaultResult<bool> Run::edited_since(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                                    const Verified& v) {
    if (!item || !item->waiting() || item->sync_status == records::kSyncTombstonePending || !v.payload)
        return false;
    auto local = load_record_payload(open_, head.object_id);
    if (!local) return tl::unexpected(local.error());
    // What does not open here is left to the comparison of rows.
    auto held = held_here(open_, head.object_id, *local, v.payload);
    if (!held) return tl::unexpected(held.error());
    if (*held != Held::Before) return false;
    if (auto r = records::upsert_sync_item(open_.conn, open_.vault_id, head.object_id, item->local_revision,
                                           v.object.revision, item->sync_status);
        !r)
        return tl::unexpected(r.error());
    return true;
}

// An object under this device's identity above the revision this device knows of the record. On
// the first run since sync was switched on here it is taken in like any device's: it was written
// before this vault's state here began (restored from a backup, it may hold less than the folder).
// Later it is this device's own only when it carries the record as it stands here, or as it stood
// here before an edit still waiting to be sent: a push whose row was not settled when the run was
// cut short (or failed part way), the record perhaps edited since; that edit then goes above it.
// Anything else was written by another computer with this device's identity, most likely a copy
// restored from a backup; going on would take each other's objects for their own and never show
// them, so the run stops and says so.
VaultResult<void> Run::meet_own(const ObjectHead& head, const std::optional<records::SyncItem>& item,
                                const Verified& v) {
    if (adopting_) return take(head, item, v);
    std::optional<RecordPayload> mine;
    const bool deleted_here = item && (item->sync_status == records::kSyncTombstone ||
                                       item->sync_status == records::kSyncTombstonePending);
    if (!deleted_here) {
        auto local = load_record_payload(open_, head.object_id);
        if (!local) return tl::unexpected(local.error());
        mine = std::move(*local);
    }
    const std::int64_t seq = v.object.revision;
    std::optional<records::MovedRecord> here_rows, own_rows;
    if (!records::same_rows(rows_of(mine, here_rows), rows_of(v.payload, own_rows))) {
        auto held = item && item->waiting() ? held_here(open_, head.object_id, mine, v.payload)
                                            : VaultResult<Held>(Held::No);
        if (!held) return tl::unexpected(held.error());
        if (*held == Held::No)
            return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, std::string(kIdentityInUse)));
        return records::upsert_sync_item(open_.conn, open_.vault_id, head.object_id, item->local_revision, seq,
                                         item->sync_status);
    }
    return records::upsert_sync_item(open_.conn, open_.vault_id, head.object_id, seq, seq,
                                     v.object.tombstone ? records::kSyncTombstone : records::kSyncSynced);
}

}  // namespace qf::sync
