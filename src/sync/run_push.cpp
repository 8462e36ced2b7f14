// The push: every record waiting here published as a new signed object at a free revision, a batch
// at a time with the hint that names it, and its row settled once the object is on disk.
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "src/sync/record_rows.hpp"
#include "src/sync/run_state.hpp"

namespace qf::sync {

namespace {

// The most numbers other devices' hints move one push's revision up.
constexpr int kHintedNumbersSkipped = 2;

// How many objects a push writes before one flush; each holds two descriptors until then.
constexpr std::size_t kPushBatch = 128;

}  // namespace

// The first revision at or above `from` that no file of the record's folder holds; nothing past
// the largest revision.
std::optional<std::int64_t> Run::free_revision(std::string_view object_id, std::int64_t from) const {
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

VaultResult<Bytes> Run::object_bytes(const Outgoing& out) {
    auto object = build_remote_object(open_, out.object_id, out.revision, out.parent, out.tombstone, out.payload);
    if (!object) return tl::unexpected(object.error());
    return remote_object_to_bytes(*object);
}

// The object of a waiting row at the first free revision above what it must follow; nothing for
// a record that is gone without a deletion to push (left waiting).
VaultResult<std::optional<Run::Outgoing>> Run::outgoing(const records::SyncItem& row) {
    Outgoing out;
    out.object_id = row.object_id;
    out.tombstone = row.sync_status == records::kSyncTombstonePending;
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

// Whether the record's folder, as last listed, holds another device's object above the revision
// this device last took in: one the run has not pulled, as the newest object there that verifies
// (the one a pull would take).
VaultResult<bool> Run::unpulled_from_another(const Outgoing& out) {
    const auto head = heads_.find(out.object_id);
    if (head == heads_.end()) return false;
    for (std::int64_t seq : head->second.seqs) {
        if (seq <= out.parent) break;
        auto found = examine(out.object_id, seq);
        if (!found) return tl::unexpected(found.error());
        if (const Verified* v = std::get_if<Verified>(&*found)) return v->object.device_id != open_.device_id;
    }
    return false;
}

// An object whose revision was taken since the listing: look again and go above what is there,
// unless that is another device's object, which this run has not pulled. Going above it would
// bury that device's edit under this one's unseen; the record stays queued instead, and the next
// run's pull meets the object as a conflict or as the same version. Answers whether the object
// was published.
VaultResult<bool> Run::publish_above_taken(Outgoing& out) {
    for (int attempt = 1; attempt < kPushAttempts; ++attempt) {
        const std::string id[] = {out.object_id};
        auto relisted = adapter_.list_object_folders(pseudonym_, id);
        if (!relisted) return tl::unexpected(relisted.error());
        for (ObjectHead& head : relisted->heads)
            if (head.object_id == out.object_id) heads_[head.object_id] = std::move(head);
        auto theirs = unpulled_from_another(out);
        if (!theirs) return tl::unexpected(theirs.error());
        if (*theirs) return false;
        auto revision = out.revision < kMaxRevision ? free_revision(out.object_id, out.revision + 1) : std::nullopt;
        if (!revision) return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "no revision left"));
        out.revision = *revision;
        auto bytes = object_bytes(out);
        if (!bytes) return tl::unexpected(bytes.error());
        out.bytes = std::move(*bytes);
        auto put = adapter_.put_object(pseudonym_, out.object_id, out.revision, out.bytes);
        if (!put) return tl::unexpected(put.error());
        if (*put == PutOutcome::Published) return true;
    }
    return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object revision taken"));
}

// The rows that took their objects, settled together.
VaultResult<void> Run::settle_pushed(std::span<const Outgoing> pushed) {
    auto tx = database::Transaction::begin(open_.conn);
    if (!tx) return tl::unexpected(tx.error());
    for (const Outgoing& out : pushed) {
        if (auto r = records::upsert_sync_item(
                open_.conn, open_.vault_id, out.object_id, out.revision, out.revision,
                out.tombstone ? records::kSyncTombstone : records::kSyncSynced);
            !r)
            return r;
    }
    if (auto r = tx->commit(); !r) return r;
    summary_.pushed += static_cast<std::uint32_t>(pushed.size());
    return {};
}

// Publishes a batch of objects together, then records them as pushed: a row is settled only
// once its object is on disk.
VaultResult<void> Run::push_batch(std::vector<Outgoing>& batch) {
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
    // The objects published go to the front; a record held back stays queued.
    std::size_t published = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if ((*outcomes)[i] != PutOutcome::Published) {
            auto above = publish_above_taken(batch[i]);
            if (!above) return tl::unexpected(above.error());
            if (!*above) continue;
        }
        if (published != i) batch[published] = std::move(batch[i]);
        ++published;
    }
    return settle_pushed(std::span<const Outgoing>(batch.data(), published));
}

// The hint of a batch, published with it and in place before its objects: a reader that finds
// it before the objects (as a file-synchronisation tool may deliver them) waits for them, while
// an object without its hint would stay unseen until a whole listing. Nothing for a store
// without hints.
std::optional<HintSegment> Run::batch_hint(const std::vector<Outgoing>& batch) {
    if (batch.empty() || !hints_kept_ || next_hint_ > kMaxRevision) return std::nullopt;
    HintSegment segment{1, pseudonym_, open_.device_id, next_hint_++, {}};
    segment.objects.reserve(batch.size());
    for (const Outgoing& out : batch) segment.objects.push_back({out.object_id, out.revision});
    return segment;
}

void Run::publish_hint(HintSegment segment) {
    for (int attempt = 0; attempt < kPushAttempts && next_hint_ <= kMaxRevision; ++attempt) {
        segment.seq = next_hint_++;
        auto put = adapter_.put_hint(pseudonym_, open_.device_id, segment.seq, hint_to_bytes(segment), kKeptHints);
        if (!put || *put == PutOutcome::Published) return;
    }
}

VaultResult<void> Run::push() {
    auto waiting = records::waiting_items(open_.conn, open_.vault_id);
    if (!waiting) return tl::unexpected(waiting.error());
    std::vector<Outgoing> batch;
    for (const records::SyncItem& row : *waiting) {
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

}  // namespace qf::sync
