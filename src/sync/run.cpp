// A run from start to end (its parts: run_plan.cpp, run_pull.cpp, run_push.cpp), what it refuses,
// the revocations it learns and publishes, and the journal it leaves.
#include "src/sync/run.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "src/records/records.hpp"
#include "src/sync/config.hpp"
#include "src/sync/revocation.hpp"
#include "src/sync/run_state.hpp"

namespace qf::sync {

namespace {

// Indexes the heads by object id; if an id were listed twice, the later head would replace the
// earlier one.
Heads heads_of(const Listing& listing) {
    Heads out;
    for (const ObjectHead& h : listing.heads) out[h.object_id] = h;
    return out;
}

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

// How many object folders a run takes in per transaction.
constexpr std::size_t kPullBatch = 256;

VaultError revoked_here() { return VaultError(ErrorCode::DeviceRevoked, "this device was revoked"); }

}  // namespace

// The order of the stages matters. The device's own revocation is checked first, so a revoked
// device neither lists, pulls nor pushes; pulling comes before pushing, so that changes from other
// devices are taken in before this one writes. The first error from a stage ends the run.
VaultResult<SyncSummary> Run::go() {
    auto synced = synced_since_configured(open_);
    if (!synced) return tl::unexpected(synced.error());
    adopting_ = !*synced;
    if (auto r = learn_own_revocation(); !r) return tl::unexpected(r.error());
    if (auto r = publish_revocations(); !r) return tl::unexpected(r.error());
    auto hinted = plan_listing();
    if (!hinted) return tl::unexpected(hinted.error());
    // A set of hinted folders limits the listing to those; without one the whole vault folder is
    // listed.
    auto listing = *hinted ? adapter_.list_object_folders(pseudonym_, **hinted) : adapter_.list_objects(pseudonym_);
    if (!listing) return tl::unexpected(listing.error());
    heads_ = heads_of(*listing);
    // Counted before any copy is put back, since every_folder_refused compares this number with
    // the folders refused.
    listed_ = static_cast<std::uint32_t>(listing->heads.size() + listing->unreadable.size());
    for (const std::string& folder : listing->unreadable) {
        unreadable_.insert(folder);
        ++refused_folders_;
        // An unreadable folder gives no head, so its refusal is noted under sequence 0.
        if (auto r = refuse(folder, 0, Refusal::Unreadable); !r) return tl::unexpected(r.error());
    }
    bool put_back = false;
    for (const ObjectCopy& copy : listing->copies) {
        auto r = take_back(copy);
        if (!r) return tl::unexpected(r.error());
        put_back = put_back || *r;
    }
    // What was put back is pulled as if the listing had found it there.
    if (put_back) {
        // Rebuilt from heads_ instead of appended to, so that an id put back does not stand in the
        // list twice, once with its old head and once with its new one.
        listing->heads.clear();
        for (const auto& [id, head] : heads_) listing->heads.push_back(head);
    }
    if (*hinted) {
        // Only the folders listed are compared, so only their rows are read.
        known_.clear();
        for (const ObjectHead& head : listing->heads) {
            auto item = records::read_sync_item(open_.conn, open_.vault_id, head.object_id);
            if (!item) return tl::unexpected(item.error());
            // A record with no sync row here stays out of known_.
            if (*item) known_.emplace(head.object_id, (*item)->remote_revision);
        }
    } else {
        auto known = records::remote_revisions(open_.conn, open_.vault_id);
        if (!known) return tl::unexpected(known.error());
        known_ = std::move(*known);
    }
    // Each call also receives the batch that follows. With 600 heads the calls get 0-255 with
    // 256-511, then 256-511 with 512-599, then 512-599 with an empty span.
    for (std::size_t from = 0; from < listing->heads.size(); from += kPullBatch) {
        const std::size_t to = std::min(listing->heads.size(), from + kPullBatch);
        const std::size_t next_to = std::min(listing->heads.size(), to + kPullBatch);
        if (auto r = pull_batch(std::span(listing->heads).subspan(from, to - from),
                                std::span(listing->heads).subspan(to, next_to - to));
            !r)
            return tl::unexpected(r.error());
    }
    // Runs after the last batch, so the one event covers what both the listing and the pull
    // refused.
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
std::string Run::hint_state() const {
    // When this run kept no hints, the stored text is handed back unchanged, so saving the journal
    // does not lose the earlier state. Otherwise own becomes the number before the next one: a
    // next_hint_ of 8 is stored as 7.
    if (!hints_kept_) return stored_state_;
    HintState next = next_state_;
    next.own = next_hint_ - 1;
    return hint_state_text(next);
}

// Whether everything the run looked at was refused, and nothing else in the folder is usable:
// after a listing of some folders only, the records exchanged before count as usable.
VaultResult<bool> Run::every_folder_refused(bool some_folders_only) {
    // With nothing refused the answer is no, so an empty folder does not count as a failed run.
    if (refused_folders_ == 0 || refused_folders_ != listed_) return false;
    if (!some_folders_only) return true;
    auto exchanged = records::count_exchanged_items(open_.conn, open_.vault_id);
    if (!exchanged) return tl::unexpected(exchanged.error());
    std::uint32_t listed_exchanged = 0;
    // Counts the listed records that were exchanged before. If 10 records were exchanged and only
    // 3 of them were listed, 10 differs from 3: the other seven still count as usable, and the run
    // is not reported as wholly refused. Only when the two counts match is nothing else left.
    for (const auto& [id, known] : known_)
        if (known > 0 && heads_.contains(id)) ++listed_exchanged;
    return *exchanged == listed_exchanged;
}

// A device that was revoked stops here: either its own row says so already, or a notice signed
// by a device it trusts tells it now.
VaultResult<void> Run::learn_own_revocation() {
    // The local row is asked first, so a device that already knows it is revoked stops without
    // reading the folder.
    auto revoked = devices::is_device_revoked(open_.conn, open_.vault_id, open_.device_id);
    if (!revoked) return tl::unexpected(revoked.error());
    if (*revoked) return tl::unexpected(revoked_here());
    auto notices = adapter_.list_notices(pseudonym_, open_.device_id, kMaxNoticeBytes, kMaxNotices);
    if (!notices) return tl::unexpected(notices.error());
    for (const Bytes& bytes : *notices) {
        auto notice = read_notice(bytes);
        // These cheap comparisons come before the trust lookup and the signature check. A notice
        // that fails one is skipped and does not end the run, so a bad notice cannot hide a good
        // one behind it; database errors further down do end it.
        if (!notice || notice->vault != pseudonym_ || notice->device_id != open_.device_id ||
            notice->by == open_.device_id || !devices::is_revoked_state(notice->state))
            continue;
        auto trusted = devices::is_device_trusted(open_.conn, open_.vault_id, notice->by);
        if (!trusted) return tl::unexpected(trusted.error());
        if (!*trusted) continue;
        auto signer = devices::device_public(open_.conn, open_.vault_id, notice->by);
        if (!signer) return tl::unexpected(signer.error());
        if (!verify_notice(signer->signing, *notice)) continue;
        // The revocation is accepted before the error is returned. If accepting it fails, that
        // failure is reported instead.
        if (auto r = devices::accept_own_revocation(open_, notice->state, notice->revoked_at); !r) return r;
        return tl::unexpected(revoked_here());
    }
    return {};
}

// Tells every device this one revoked, through the folder; a notice already there stays.
VaultResult<void> Run::publish_revocations() {
    auto revoked = devices::revocations(open_.conn, open_.vault_id);
    if (!revoked) return tl::unexpected(revoked.error());
    for (const devices::Revocation& r : *revoked) {
        // All the fields the signature covers must be set before sign_notice; sig starts empty and
        // is filled there. The signer is named in by, which the receiving device uses to look up
        // the trust and the key.
        RevocationNotice notice{1, pseudonym_, r.device_id, r.state, r.revoked_at, open_.device_id, {}};
        sign_notice(open_.identity, notice);
        auto put = adapter_.put_notice(pseudonym_, r.device_id, open_.device_id, notice_to_bytes(notice));
        if (!put) return tl::unexpected(put.error());
    }
    return {};
}

// Counted on every run; audited (but for a misplaced object) only the first time it is refused.
VaultResult<void> Run::refuse(std::string_view object_id, std::int64_t seq, Refusal why) {
    // Tested before the counter goes up, so the code comes from the run's first refusal and later
    // ones leave it as it is.
    if (summary_.rejected == 0)
        first_refusal_code_ = why == Refusal::Untrusted ? ErrorCode::DeviceRevoked : ErrorCode::SyncSignatureInvalid;
    ++summary_.rejected;
    // Noted, so that a run led by hints looks at its folder again, but never audited.
    if (why == Refusal::Misplaced) {
        auto noted = note_refusal(open_.conn, open_.vault_id, object_id, seq);
        if (!noted) return tl::unexpected(noted.error());
        return {};
    }
    // The note and its audit event share one transaction. If the append fails, neither is
    // committed, and the next run still sees the refusal as new.
    auto tx = database::Transaction::begin(open_.conn);
    if (!tx) return tl::unexpected(tx.error());
    auto first = note_refusal(open_.conn, open_.vault_id, object_id, seq);
    if (!first) return tl::unexpected(first.error());
    if (!*first) return {};
    // Reached only by refusals not noted before, so repeated ones do not use up the limit. With a
    // limit of 3 and five new refusals, three get their own event and the other two raise
    // unlogged_refusals_ to 2. Their notes are committed all the same, so the next run does not
    // treat them as new.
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
        // Takes the unreadable, malformed and unopenable cases, told apart by the reason text;
        // misplaced objects have already returned above. A new Refusal value would land here too.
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
VaultResult<void> Run::log_unlogged_refusals() {
    if (unlogged_refusals_ == 0) return {};
    // Taking the count also resets it, so a second call would log nothing.
    const std::string more = std::to_string(std::exchange(unlogged_refusals_, 0));
    return audit::append(open_.audit_log(),
                         {.type = audit::events::sync_object_rejected,
                          .summary = "More sync objects were refused and skipped",
                          .details = audit::Details(audit_details::SyncObjectRejected{
                              "", more + " more refused in this run"})});
}

namespace {

VaultResult<void> journal_update(vault::UnlockedVault& open, std::string_view sql, std::string_view first,
                                 std::string_view second) {
    auto st = database::Statement::prepare(open.conn, sql);
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, first);
    // An empty second value is left unbound, which SQLite treats as NULL.
    if (!second.empty()) st->bind_text(2, second);
    return st->run();
}

// The journal's error and the "sync_error" event for a run that failed, or took nothing in.
VaultResult<void> record_failure(vault::UnlockedVault& open, std::string_view code) {
    // The journal's error and the audit event are committed together or not at all. last_synced_at
    // is not touched, so it still shows the last run that succeeded.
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
    // Read before the outcome is examined, so a run that fails halfway still reports what it had
    // refused by then.
    last_run.rejected = run.rejected_so_far();
    if (!summary) {
        const VaultError error = summary.error();
        // If the failure cannot be recorded, the caller gets the recording error in place of the
        // run's own.
        if (auto r = record_failure(open, error.code_str()); !r) return tl::unexpected(r.error());
        return tl::unexpected(error);
    }
    // The caller receives a summary, not an error, but the journal is treated as for a failure:
    // neither the sync time nor the hint state is updated here.
    if (summary->all_rejected) {
        if (auto r = record_failure(open, run.all_rejected_code()); !r) return tl::unexpected(r.error());
        return summary;
    }
    const std::string now = clock::now_rfc3339();
    // One timestamp fills both time columns through ?1, and a success clears the previous error.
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
    // The outer result carries a lookup error, the inner value says whether sync is configured.
    // Both this return and the unknown adapter's come before sync_with, so last_run keeps its old
    // content.
    if (!*choice) return tl::unexpected(VaultError(ErrorCode::NotConfigured, "sync is not enabled"));
    if ((*choice)->adapter != kLocalFolderAdapter)
        return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "unknown adapter " + (*choice)->adapter));
    LocalFolderAdapter adapter((*choice)->target);
    return sync_with(open, adapter, last_run);
}

}  // namespace qf::sync
