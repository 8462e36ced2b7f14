#include "src/sync/run.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/registry.hpp"
#include "src/sync/config.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/items.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/remote_object.hpp"

namespace qf::sync {

namespace {

using Heads = std::map<std::string, std::int64_t, std::less<>>;

Heads heads_of(const Listing& listing) {
    Heads out;
    for (const ObjectHead& h : listing.heads) out[h.object_id] = h.seq;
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

class Run {
public:
    Run(vault::UnlockedVault& open, SyncAdapter& adapter)
        : open_(open), adapter_(adapter), pseudonym_(vault_pseudonym(open)) {}

    VaultResult<SyncSummary> go() {
        auto listing = adapter_.list_objects(pseudonym_);
        if (!listing) return tl::unexpected(listing.error());
        heads_ = heads_of(*listing);
        listed_ = static_cast<std::uint32_t>(listing->heads.size() + listing->unreadable.size());
        for (const std::string& folder : listing->unreadable) {
            if (auto r = refuse(folder, Refusal::Unreadable); !r) return tl::unexpected(r.error());
        }
        for (const ObjectCopy& copy : listing->copies) {
            if (auto r = take_back(copy); !r) return tl::unexpected(r.error());
        }
        for (const ObjectHead& head : listing->heads) {
            if (auto r = pull(head); !r) return tl::unexpected(r.error());
        }
        if (auto r = push(); !r) return tl::unexpected(r.error());
        summary_.all_rejected = summary_.rejected > 0 && summary_.rejected == listed_;
        return summary_;
    }

    std::uint32_t rejected_so_far() const noexcept { return summary_.rejected; }

    // The code text a run that took nothing in leaves in the journal.
    std::string_view all_rejected_code() const noexcept { return as_str(first_refusal_code_); }

private:
    VaultResult<void> refuse(std::string_view object_id, Refusal why) {
        if (summary_.rejected == 0)
            first_refusal_code_ = why == Refusal::Untrusted ? ErrorCode::DeviceRevoked : ErrorCode::SyncSignatureInvalid;
        ++summary_.rejected;
        switch (why) {
            case Refusal::Misplaced: return {};
            case Refusal::Untrusted:
                return audit::append(open_.audit_log(), {audit::events::sync_rejected_device,
                                                         "Sync object from untrusted or revoked device rejected"});
            case Refusal::BadSignature:
                return audit::append(open_.audit_log(),
                                     {audit::events::sync_bad_signature, "Sync object failed signature verification"});
            default:
                return audit::append(
                    open_.audit_log(),
                    {.type = audit::events::sync_object_rejected,
                     .summary = "Sync object could not be read and was skipped",
                     .details = audit::Details(audit_details::SyncObjectRejected{std::string(object_id),
                                                                                 std::string(reason_text(why))})});
        }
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
        if (!mine) return tl::unexpected(mine.error());
        if (!*mine) return {};
        auto bytes = adapter_.get_object(pseudonym_, copy.object_id, copy.seq);
        if (!bytes) return {};
        auto standing = read_remote_object(*bytes);
        if (!standing || standing->device_id == open_.device_id) return {};
        if (standing->payload_hash != (*mine)->payload_hash) {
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
    VaultResult<std::optional<RemoteObject>> own_object(const VaultResult<Bytes>& bytes, std::string_view object_id,
                                                        std::int64_t seq) {
        if (!bytes) return std::nullopt;
        auto object = read_remote_object(*bytes);
        if (!object || object->device_id != open_.device_id || object->vault != pseudonym_ ||
            object->object_id != object_id || object->revision != seq)
            return std::nullopt;
        auto self = devices::device_public(open_.conn, open_.vault_id, open_.device_id);
        if (!self) return tl::unexpected(self.error());
        if (!verify_object(self->signing, *object)) return std::nullopt;
        return std::move(*object);
    }

    VaultResult<void> pull(const ObjectHead& head) {
        auto item = read_sync_item(open_.conn, open_.vault_id, head.object_id);
        if (!item) return tl::unexpected(item.error());
        const std::int64_t known = *item ? (*item)->remote_revision : 0;
        if (head.seq <= known) return {};

        auto bytes = adapter_.get_object(pseudonym_, head.object_id, head.seq);
        if (!bytes) {
            return refuse(head.object_id, Refusal::Unreadable);
        }
        auto object = read_remote_object(*bytes);
        if (!object) {
            return refuse(head.object_id, Refusal::Malformed);
        }
        if (object->vault != pseudonym_ || object->object_id != head.object_id || object->revision != head.seq) {
            return refuse(head.object_id, Refusal::Misplaced);
        }
        if (object->device_id == open_.device_id) return {};

        auto trusted = devices::is_device_trusted(open_.conn, open_.vault_id, object->device_id);
        if (!trusted) return tl::unexpected(trusted.error());
        if (!*trusted) return refuse(head.object_id, Refusal::Untrusted);
        auto author = devices::device_public(open_.conn, open_.vault_id, object->device_id);
        if (!author) return tl::unexpected(author.error());
        if (!verify_object(author->signing, *object)) return refuse(head.object_id, Refusal::BadSignature);

        std::optional<RecordPayload> remote;
        if (object->tombstone) {
            // A deletion carries no record; its sealed payload still has to be the one signed.
            if (!open_remote_payload(open_.keys.domain(vault::Domain::Sync), pseudonym_, *object))
                return refuse(head.object_id, Refusal::BadPayload);
        } else {
            auto opened = open_remote_payload(open_.keys.domain(vault::Domain::Sync), pseudonym_, *object);
            if (!opened) return refuse(head.object_id, Refusal::BadPayload);
            remote = std::move(*opened);
        }

        if (*item && (*item)->waiting()) {
            auto local = load_record_payload(open_, head.object_id);
            if (!local) return tl::unexpected(local.error());
            const bool deleted_here = (*item)->sync_status == kTombstonePending;
            // Both devices arrived at the same version (the same edit, or the same records queued
            // again after a change of folder): nothing to choose between.
            if (same_content(deleted_here ? std::nullopt : *local, remote)) {
                if (auto r = upsert_sync_item(open_.conn, open_.vault_id, head.object_id, head.seq, head.seq,
                                              kSynced);
                    !r)
                    return r;
                ++summary_.pulled;
                return {};
            }
            if (auto r = record_conflict(open_, pseudonym_, *object, **item, deleted_here ? std::nullopt : *local); !r)
                return r;
            ++summary_.conflicts;
            return {};
        }

        if (object->tombstone) {
            if (auto r = apply_remote_tombstone(open_, head.object_id, ItemWrite{head.seq, head.seq, kSynced}); !r)
                return r;
        } else {
            auto applied = apply_remote_record(open_, *remote, head.object_id);
            if (!applied) {
                // A payload about rows that are not its record's is the author's fault, not the run's.
                if (applied.error().code() == ErrorCode::SyncSignatureInvalid)
                    return refuse(head.object_id, Refusal::BadPayload);
                return applied;
            }
            if (auto r = upsert_sync_item(open_.conn, open_.vault_id, head.object_id, head.seq, head.seq, kSynced); !r)
                return r;
        }
        ++summary_.pulled;
        return {};
    }

    std::int64_t listed(std::string_view object_id) const {
        const auto it = heads_.find(object_id);
        return it == heads_.end() ? 0 : it->second;
    }

    VaultResult<void> push() {
        auto waiting = waiting_items(open_.conn, open_.vault_id);
        if (!waiting) return tl::unexpected(waiting.error());
        for (const SyncItem& row : *waiting) {
            const bool tombstone = row.sync_status == kTombstonePending;
            RecordPayload payload;
            if (!tombstone) {
                auto loaded = load_record_payload(open_, row.object_id);
                if (!loaded) return tl::unexpected(loaded.error());
                if (!*loaded) continue;  // the record is gone without a deletion to push: left waiting
                payload = std::move(**loaded);
            }
            auto current = read_sync_item(open_.conn, open_.vault_id, row.object_id);
            if (!current) return tl::unexpected(current.error());
            const std::int64_t parent = *current ? (*current)->remote_revision : 0;
            // Above everything in the folder, rejected objects included: an object below the newest
            // would never be fetched by anyone.
            std::int64_t revision = std::max({row.local_revision, parent + 1, listed(row.object_id) + 1});
            bool published = false;
            for (int attempt = 0; attempt < kPushAttempts && !published; ++attempt) {
                auto object = build_remote_object(open_, row.object_id, revision, parent, tombstone, payload);
                if (!object) return tl::unexpected(object.error());
                auto put = adapter_.put_object(pseudonym_, row.object_id, revision, remote_object_to_bytes(*object));
                if (!put) return tl::unexpected(put.error());
                if (*put == PutOutcome::Published) {
                    published = true;
                    break;
                }
                // Another device took that revision since the listing: look again and go above it.
                auto relisted = adapter_.list_objects(pseudonym_);
                if (!relisted) return tl::unexpected(relisted.error());
                heads_ = heads_of(*relisted);
                revision = std::max(revision + 1, listed(row.object_id) + 1);
            }
            if (!published) return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object revision taken"));
            if (auto r = upsert_sync_item(open_.conn, open_.vault_id, row.object_id, revision, revision,
                                          tombstone ? kTombstone : kSynced);
                !r)
                return r;
            ++summary_.pushed;
        }
        return {};
    }

    vault::UnlockedVault& open_;
    SyncAdapter& adapter_;
    const std::string pseudonym_;
    Heads heads_;
    SyncSummary summary_;
    std::uint32_t listed_ = 0;  // objects (and unreadable object folders) the listing found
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
    if (auto r = journal_update(open, "UPDATE sync_journal SET last_synced_at=?1, last_error=NULL, updated_at=?1", now,
                                {});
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
