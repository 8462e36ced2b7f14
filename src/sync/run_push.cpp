// The push: every record waiting here published as a new signed object at a free revision, a batch
// at a time with the hint that names it, and its row settled once the object is on disk.
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/run_state.hpp"

namespace qf::sync {

namespace {

// The most numbers other devices' hints move one push's revision up.
constexpr int kHintedNumbersSkipped = 2;

// How many objects a push writes before one flush of them all: each holds two descriptors until
// then, so a batch takes at most a quarter of the descriptors the process may hold (128 at the
// usual limit of 1,024), and names no more objects than a hint may (readers refuse a longer one).
// The fewer the batches, the fewer the flushes of the whole folder.
constexpr std::size_t kLeastPushBatch = 128;
std::size_t push_batch_size() {
    struct rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return kLeastPushBatch;
    if (open_files.rlim_cur == RLIM_INFINITY) return kMaxHintObjects;
    return std::clamp<std::size_t>(static_cast<std::size_t>(open_files.rlim_cur / 8), kLeastPushBatch,
                                   kMaxHintObjects);
}

// Below this many objects in a batch, sealing or writing them on other threads gains nothing.
constexpr std::size_t kSealAheadFrom = 16;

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

VaultResult<Bytes> Run::object_bytes(const Outgoing& out) const {
    auto object = build_remote_object(open_, out.object_id, out.revision, out.parent, out.tombstone, out.payload);
    if (!object) return tl::unexpected(object.error());
    return remote_object_to_bytes(*object);
}

// Whether another device's hint names a version of the record that the folder does not show.
VaultResult<bool> Run::awaits_hinted(const std::string& object_id) {
    for (auto it = suspects_.lower_bound(std::pair(object_id, std::numeric_limits<std::int64_t>::min()));
         it != suspects_.end() && it->first == object_id; ++it) {
        auto shown = shows(HintEntry{it->first, it->second});
        if (!shown) return tl::unexpected(shown.error());
        if (!*shown) return true;
    }
    return false;
}

// The object of a waiting row at the first free revision above what it must follow; nothing for
// a record that is gone without a deletion to push, or that waits for another device's object
// (left waiting).
VaultResult<std::optional<Run::Outgoing>> Run::outgoing(const records::SyncItem& row) {
    Outgoing out;
    out.object_id = row.object_id;
    out.tombstone = row.sync_status == records::kSyncTombstonePending;
    // Another trusted device's hint names a version of this record that the folder does not show
    // yet: its object is on its way (a tool delivering the hint first). Published now, this
    // version would go above that edit unseen; the record waits instead, counted as waiting to
    // be sent, until the object is there and the pull meets it. Only the day's whole listing lets
    // a record go above an object that never comes (the device it does come to then meets this
    // version as a conflict).
    if (!daily_listing_) {
        auto awaited = awaits_hinted(row.object_id);
        if (!awaited) return tl::unexpected(awaited.error());
        if (*awaited) return std::optional<Outgoing>{};
    }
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
    return std::optional<Outgoing>(std::move(out));
}

// The bytes of every object of the batch. Sealing and signing are most of a push's work, and
// each object's are its own, so a batch of many is sealed on a few threads; the first failure
// (in the batch's order) fails the batch before anything of it is written.
VaultResult<void> Run::seal_batch(std::vector<Outgoing>& batch) const {
    std::vector<std::optional<VaultError>> failed(batch.size());
    const auto seal = [&](std::size_t i) {
        auto bytes = object_bytes(batch[i]);
        if (bytes) batch[i].bytes = std::move(*bytes);
        else failed[i] = std::move(bytes.error());
    };
    if (batch.size() < kSealAheadFrom) {
        for (std::size_t i = 0; i < batch.size(); ++i) seal(i);
    } else {
        parallel::in_parallel(batch.size(), seal);
    }
    for (std::optional<VaultError>& error : failed)
        if (error) return tl::unexpected(std::move(*error));
    return {};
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

// Seals a batch and starts publishing its objects together, on a thread of its own so that the
// next batch's rows are read meanwhile (here for a small batch, or where no thread is to be had).
VaultResult<void> Run::start_batch(std::vector<Outgoing> batch) {
    if (batch.empty()) return {};
    if (auto sealed = seal_batch(batch); !sealed) return sealed;
    const bool small = batch.size() < kSealAheadFrom;
    auto flight = std::make_unique<InFlight>();
    flight->batch = std::move(batch);
    flight->segment = batch_hint(flight->batch);
    if (flight->segment) flight->hint_bytes = hint_to_bytes(*flight->segment);
    const auto write = [this, f = flight.get()] {
        std::vector<ObjectToPut> puts;
        puts.reserve(f->batch.size());
        for (const Outgoing& out : f->batch) puts.push_back({out.object_id, out.revision, out.bytes});
        const HintToPut hint{open_.device_id, f->segment ? f->segment->seq : 0, f->hint_bytes, kKeptHints};
        f->outcomes = adapter_.put_objects(pseudonym_, puts, f->segment ? &hint : nullptr);
    };
    if (small) {
        write();
    } else {
        try {
            writer_ = std::jthread(write);
        } catch (const std::system_error&) {
            write();
        }
    }
    in_flight_ = std::move(flight);
    return {};
}

// Waits for the batch being written, then records its objects as pushed: a row is settled only
// once its object is on disk.
VaultResult<void> Run::finish_batch() {
    if (!in_flight_) return {};
    if (writer_.joinable()) writer_.join();
    const std::unique_ptr<InFlight> flight = std::move(in_flight_);
    std::vector<Outgoing>& batch = flight->batch;
    const std::optional<HintSegment>& segment = flight->segment;
    auto& outcomes = flight->outcomes;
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
    const std::size_t batch_size = push_batch_size();
    std::vector<Outgoing> batch;
    for (const records::SyncItem& row : *waiting) {
        // A record in conflict waits for the user's choice; pushing it would bury the other
        // device's version under this one.
        if (row.conflict_id) continue;
        auto out = outgoing(row);
        if (!out) {
            // What is on disk already is settled first, as it would have been before this row.
            if (auto r = finish_batch(); !r) return r;
            return tl::unexpected(out.error());
        }
        if (!*out) continue;
        batch.push_back(std::move(**out));
        if (batch.size() == batch_size) {
            if (auto r = finish_batch(); !r) return r;
            if (auto r = start_batch(std::exchange(batch, {})); !r) return r;
        }
    }
    if (auto r = finish_batch(); !r) return r;
    if (auto r = start_batch(std::move(batch)); !r) return r;
    return finish_batch();
}

}  // namespace qf::sync
