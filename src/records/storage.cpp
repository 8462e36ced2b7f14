#include "src/records/storage.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/parallel.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/records/index_build.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/record_views.hpp"
#include "src/records/store.hpp"
#include "src/records/sync_queue.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

// What a write stores of a draft: the fields with a value, sealed, in draft order (the order they
// are inserted in), and the order the store reads them back in (sort order, then insertion).
struct WrittenContent {
    std::vector<const FieldDraft*> drafts;
    std::vector<SealedField> sealed;
    std::vector<std::size_t> order;
    std::vector<std::string> tag_ids;  // as read back: in tag-id order, each once
    bool has_totp = false;
};

VaultResult<WrittenContent> seal_content(const vault::UnlockedVault& vault, std::string_view record_id,
                                         const Key32& content_key, const RecordDraft& draft, std::string_view now) {
    WrittenContent out;
    for (const FieldDraft& field : draft.fields) {
        if (field.value.empty()) continue;
        auto sealed = seal_field(content_key, vault.vault_id, record_id, field, now);
        if (!sealed) return tl::unexpected(sealed.error());
        sealed->sensitive = is_sensitive(field);
        if (field.fieldType == "totp_secret") out.has_totp = true;
        out.drafts.push_back(&field);
        out.sealed.push_back(std::move(*sealed));
    }
    out.order.resize(out.sealed.size());
    std::iota(out.order.begin(), out.order.end(), std::size_t{0});
    std::stable_sort(out.order.begin(), out.order.end(), [&out](std::size_t a, std::size_t b) {
        return out.sealed[a].sort_order < out.sealed[b].sort_order;
    });
    out.tag_ids = draft.tagIds;
    std::sort(out.tag_ids.begin(), out.tag_ids.end());
    out.tag_ids.erase(std::unique(out.tag_ids.begin(), out.tag_ids.end()), out.tag_ids.end());
    return out;
}

// The summary of the written record, without subtitle; `kept` carries what the write leaves as it
// was (creation time, archive and trash state, attachment count).
search::RecordSummary written_summary(std::string_view record_id, const RecordDraft& draft,
                                      const WrittenContent& written, std::string_view now,
                                      const search::RecordSummary* kept) {
    search::RecordSummary s;
    s.id = std::string(record_id);
    s.recordType = draft.recordType;
    s.title = stored_title(draft);
    s.favourite = draft.favourite;
    s.folderId = draft.folderId;
    s.tagIds = written.tag_ids;
    s.hasTotp = written.has_totp;
    s.updatedAt = std::string(now);
    if (kept) {
        s.createdAt = kept->createdAt;
        s.archived = kept->archived;
        s.trashed = kept->trashed;
        s.attachmentCount = kept->attachmentCount;
    } else {
        s.createdAt = std::string(now);
    }
    return s;
}

// The written fields as the view shows them (sensitive values withheld), in view order.
std::vector<FieldView> written_field_views(const WrittenContent& written) {
    std::vector<FieldView> out;
    out.reserve(written.order.size());
    for (std::size_t k : written.order) {
        const SealedField& f = written.sealed[k];
        const FieldDraft& d = *written.drafts[k];
        FieldView view{f.id, f.type, d.label, std::nullopt, f.sensitive, f.sort_order};
        if (!f.sensitive) view.value = std::string(d.value.view());
        out.push_back(std::move(view));
    }
    return out;
}

Snapshot written_snapshot(const RecordDraft& draft, const WrittenContent& written) {
    Snapshot s;
    s.title = stored_title(draft);
    s.record_type = draft.recordType;
    s.folder_id = draft.folderId;
    s.favourite = draft.favourite;
    s.tag_ids = written.tag_ids;
    s.fields.reserve(written.order.size());
    for (std::size_t k : written.order) {
        const SealedField& f = written.sealed[k];
        const FieldDraft& d = *written.drafts[k];
        s.fields.push_back(SnapshotField{f.type, d.label, d.value, f.sensitive, f.sort_order});
    }
    return s;
}

// The index entry of what was written: the same entry a full build makes of the record. Reads
// nothing but the keys and the lookups, so it can be made on any thread.
search::SearchIndex::Prepared written_entry(const vault::UnlockedVault& vault, search::RecordSummary summary,
                                            const WrittenContent& written, std::span<const SealedNameRef> attachments,
                                            const NameLookup& folders, const NameLookup& tags) {
    const std::string id = summary.id;
    EntryText entry(std::move(summary));
    for (std::size_t k : written.order) {
        const SealedField& f = written.sealed[k];
        const FieldDraft& d = *written.drafts[k];
        entry.add_field(f.type, std::string_view(d.label),
                        f.sensitive ? std::nullopt : std::optional<std::string_view>(d.value.view()));
    }
    entry.add_groupings(folders, tags);
    add_attachment_names(entry, vault.keys, vault.vault_id, id, attachments);
    auto [indexed, text] = std::move(entry).finish();
    return search::SearchIndex::prepare(std::move(indexed), text);
}

// Hands the index the entry of what was written.
void index_written(vault::UnlockedVault& vault, search::RecordSummary summary, const WrittenContent& written,
                   std::span<const SealedNameRef> attachments, const NameLookup& folders, const NameLookup& tags) {
    vault.index.store(written_entry(vault, std::move(summary), written, attachments, folders, tags));
}

// The view of the written record: its summary with the view's subtitle and its fields.
RecordView written_view(search::RecordSummary summary, const WrittenContent& written) {
    RecordView view;
    view.fields = written_field_views(written);
    summary.subtitle = view_subtitle(view.fields);
    view.summary = std::move(summary);
    return view;
}

Snapshot snapshot_of_view(RecordView& view) {
    Snapshot s;
    s.title = std::move(view.summary.title);
    s.record_type = std::move(view.summary.recordType);
    s.folder_id = std::move(view.summary.folderId);
    s.favourite = view.summary.favourite;
    s.tag_ids = std::move(view.summary.tagIds);
    s.fields.reserve(view.fields.size());
    for (FieldView& f : view.fields) {
        SecretString value(f.value.value_or(std::string()));
        // The view's copy of the value is an ordinary string: wipe it before it is released.
        if (f.value) secure_wipe(f.value->data(), f.value->size());
        s.fields.push_back(SnapshotField{std::move(f.fieldType), std::move(f.label), std::move(value), f.isSensitive,
                                         f.sortOrder});
    }
    view.fields.clear();
    return s;
}

// A new record sealed whole and ready to be written: made from the draft and the vault's keys
// alone (no database, no clock), so that many can be sealed on several threads beside the one
// thread that writes them.
struct SealedNewRecord {
    StoredRecord row;
    WrittenContent written;
    SealedRevision revision;
};

VaultResult<SealedNewRecord> seal_new_record(const vault::UnlockedVault& vault, const RecordDraft& draft,
                                             const CreationOptions& options, std::string_view now) {
    if (auto valid = validate_draft(draft); !valid) return tl::unexpected(valid.error());
    SealedNewRecord out;
    StoredRecord& row = out.row;
    row.id = uuid::new_v4_string();
    const Key32 content_key = Key32::random();
    auto wrapped = wrap_content_key(vault.keys, vault.vault_id, row.id, content_key);
    if (!wrapped) return tl::unexpected(wrapped.error());
    auto title = seal_title(vault.keys, vault.vault_id, row.id, stored_title(draft));
    if (!title) return tl::unexpected(title.error());
    auto written = seal_content(vault, row.id, content_key, draft, now);
    if (!written) return tl::unexpected(written.error());
    auto revision = seal_first_revision(vault, row.id, written_snapshot(draft, *written), now);
    if (!revision) return tl::unexpected(revision.error());
    row.columns.record_type = draft.recordType;
    row.columns.folder_id = draft.folderId;
    row.columns.title_enc = std::move(*title);
    row.columns.favourite = draft.favourite;
    row.columns.created_at = options.createdAt.value_or(std::string(now));
    row.columns.updated_at = options.updatedAt.value_or(std::string(now));
    if (options.archived) row.columns.archived_at = std::string(now);
    if (options.trashed) row.columns.trashed_at = std::string(now);
    row.columns.tag_ids = draft.tagIds;
    row.revision = 1;
    row.wrapped_key = std::move(*wrapped);
    row.sync_state = "dirty";
    row.fields = written->sealed;
    out.written = std::move(*written);
    out.revision = std::move(*revision);
    return out;
}

// The record's rows, its queue row, its first revision and (when audited) its event, inside the
// caller's transaction.
VaultResult<void> write_new_record(vault::UnlockedVault& vault, const RecordDraft& draft,
                                   const CreationOptions& options, const SealedNewRecord& sealed) {
    const std::string& id = sealed.row.id;
    if (auto r = insert_record(vault.conn, vault.vault_id, sealed.row); !r) return r;
    if (auto r = queue_record_sync(vault.conn, vault.vault_id, id, 1); !r) return r;
    if (options.event == CreationEvent::Audited) {
        audit::Details details(audit_details::RecordCreated{draft.recordType});
        if (auto r = audit::append(vault.audit_log(),
                                   {audit::events::record_created, "Record created", id, std::move(details)});
            !r)
            return tl::unexpected(r.error());
    }
    return write_first_revision(vault, id, sealed.revision);
}

search::RecordSummary new_record_summary(const RecordDraft& draft, const SealedNewRecord& sealed,
                                         std::string_view now) {
    search::RecordSummary summary = written_summary(sealed.row.id, draft, sealed.written, now, nullptr);
    summary.createdAt = sealed.row.columns.created_at;
    summary.updatedAt = sealed.row.columns.updated_at;
    summary.archived = sealed.row.columns.archived_at.has_value();
    summary.trashed = sealed.row.columns.trashed_at.has_value();
    return summary;
}

// The names of the folders and tags these drafts name, looked up once each, as a lookup that reads
// nothing else (and so can be asked from any thread).
struct BatchNames {
    std::unordered_map<std::string, std::optional<std::string>> folders, tags;
    NameLookup folder_lookup() const { return lookup_in(folders); }
    NameLookup tag_lookup() const { return lookup_in(tags); }

    static BatchNames of(vault::UnlockedVault& vault, std::span<const NewRecord> records) {
        BatchNames out;
        const NameLookup folder = folder_names(vault), tag = tag_names(vault);
        for (const NewRecord& r : records) {
            if (r.draft->folderId && !out.folders.contains(*r.draft->folderId))
                out.folders.emplace(*r.draft->folderId, folder(*r.draft->folderId));
            for (const std::string& t : r.draft->tagIds)
                if (!out.tags.contains(t)) out.tags.emplace(t, tag(t));
        }
        return out;
    }

private:
    static NameLookup lookup_in(const std::unordered_map<std::string, std::optional<std::string>>& names) {
        return [&names](std::string_view id) -> std::optional<std::string> {
            auto it = names.find(std::string(id));
            return it == names.end() ? std::nullopt : it->second;
        };
    }
};

}  // namespace


VaultResult<std::int64_t> current_revision(vault::UnlockedVault& vault, std::string_view record_id) {
    return read_revision(vault.conn, vault.vault_id, record_id);
}

VaultResult<Snapshot> load_snapshot(vault::UnlockedVault& vault, std::string_view record_id) {
    auto view = load_record_view(vault, record_id, true);
    if (!view) return tl::unexpected(view.error());
    return snapshot_of_view(*view);
}

RecordDraft draft_from_snapshot(const Snapshot& s) {
    RecordDraft draft;
    draft.recordType = s.record_type;
    draft.title = s.title;
    draft.folderId = s.folder_id;
    draft.favourite = s.favourite;
    draft.tagIds = s.tag_ids;
    draft.fields.reserve(s.fields.size());
    for (const SnapshotField& f : s.fields) {
        draft.fields.push_back(FieldDraft{std::nullopt, f.field_type, f.label, f.value, f.is_sensitive, f.sort_order});
    }
    return draft;
}

VaultResult<RecordView> create_record(vault::UnlockedVault& vault, const RecordDraft& draft, CreationEvent event) {
    return create_record_with_options(vault, draft, CreationOptions{event, std::nullopt, std::nullopt});
}

VaultResult<RecordView> create_record_with_options(vault::UnlockedVault& vault, const RecordDraft& draft,
                                                   const CreationOptions& options) {
    const std::string now = clock::now_rfc3339();
    auto sealed = seal_new_record(vault, draft, options, now);
    if (!sealed) return tl::unexpected(sealed.error());
    {
        // The record, its queue row, its audit event and its first revision commit together: a
        // failure anywhere leaves nothing, so the caller may retry without making a duplicate.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = write_new_record(vault, draft, options, *sealed); !r) return tl::unexpected(r.error());
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }
    search::RecordSummary summary = new_record_summary(draft, *sealed, now);
    index_written(vault, summary, sealed->written, {}, folder_names(vault), tag_names(vault));
    RecordView view = written_view(std::move(summary), sealed->written);
    view.revision = 1;
    return view;
}

VaultResult<std::vector<std::string>> create_records(vault::UnlockedVault& vault, std::span<const NewRecord> records) {
    const std::string now = clock::now_rfc3339();
    const BatchNames names = BatchNames::of(vault, records);
    const NameLookup folders = names.folder_lookup(), tags = names.tag_lookup();
    struct Made {
        VaultResult<SealedNewRecord> sealed;
        std::optional<search::SearchIndex::Prepared> entry;
    };
    std::vector<std::unique_ptr<Made>> made(records.size());
    std::vector<search::SearchIndex::Prepared> entries;
    entries.reserve(records.size());
    std::vector<std::string> ids;
    ids.reserve(records.size());
    {
        // Every row of the batch, or none of it: one savepoint inside the caller's transaction
        // rather than one for each record, which would copy each page a record changes aside first.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        // Up to three sealing threads, at most 8 blocks of 64 records ahead of the writer.
        parallel::AheadCrew crew(records.size(), 64, 8, 3, [&](std::size_t k) {
            const RecordDraft& draft = *records[k].draft;
            auto m = std::make_unique<Made>(Made{seal_new_record(vault, draft, records[k].options, now), std::nullopt});
            if (m->sealed) {
                m->entry = written_entry(vault, new_record_summary(draft, *m->sealed, now), m->sealed->written, {},
                                         folders, tags);
                m->sealed->written = {};  // freed here rather than by the writing thread
            }
            made[k] = std::move(m);
        });
        for (std::size_t k = 0; k < records.size(); ++k) {
            crew.wait_for(k);
            const VaultResult<SealedNewRecord>& one = made[k]->sealed;
            if (!one) return tl::unexpected(one.error());
            if (auto r = write_new_record(vault, *records[k].draft, records[k].options, *one); !r)
                return tl::unexpected(r.error());
            ids.push_back(one->row.id);
            entries.push_back(std::move(*made[k]->entry));
            made[k].reset();
        }
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }
    for (search::SearchIndex::Prepared& entry : entries) vault.index.store(std::move(entry));
    return ids;
}

VaultResult<RecordView> update_record(vault::UnlockedVault& vault, std::string_view record_id,
                                      const RecordDraft& draft, ChangeType change_type) {
    if (auto valid = validate_draft(draft); !valid) return tl::unexpected(valid.error());
    // Begun before the read: what the replacement leaves unwritten, and the revision it follows, are
    // what was read, so no other writer may come between. The old content's revision, the new
    // content, the pruning and the audit event commit together or not at all.
    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    auto stored = read_record(vault.conn, vault.vault_id, record_id);
    if (!stored) return tl::unexpected(stored.error());
    if (!*stored) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // What the replacement compares with, and the attachments the new index entry names.
    StoredRecord kept;
    kept.columns.folder_id = (*stored)->columns.folder_id;
    kept.columns.tag_ids = (*stored)->columns.tag_ids;
    kept.sync_state = (*stored)->sync_state;
    kept.attachments = (*stored)->attachments;
    auto opened = open_record(vault, std::move(**stored), true);
    if (!opened) return tl::unexpected(opened.error());
    RecordView& before = opened->view;
    const std::int64_t revision = before.revision;

    Snapshot replaced = snapshot_of_view(before);
    const std::string now = clock::now_rfc3339();
    auto title = seal_title(vault.keys, vault.vault_id, record_id, stored_title(draft));
    if (!title) return tl::unexpected(title.error());
    auto written = seal_content(vault, record_id, opened->content_key, draft, now);
    if (!written) return tl::unexpected(written.error());

    {
        if (auto r = write_revision(vault, record_id, revision, change_type, std::move(replaced)); !r)
            return tl::unexpected(r.error());
        const ContentReplacement content{draft.recordType, draft.folderId,  std::move(*title), draft.favourite, now,
                                         revision + 1,      written->sealed, draft.tagIds,      kept};
        if (auto r = replace_content(vault.conn, vault.vault_id, record_id, content); !r)
            return tl::unexpected(r.error());
        if (auto r = queue_record_sync(vault.conn, vault.vault_id, record_id, revision + 1); !r)
            return tl::unexpected(r.error());
        if (auto r = prune_revisions(vault, record_id); !r) return tl::unexpected(r.error());
        if (auto r = audit::append(vault.audit_log(), {audit::events::record_updated, "Record updated", record_id});
            !r)
            return tl::unexpected(r.error());
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }

    search::RecordSummary summary = written_summary(record_id, draft, *written, now, &before.summary);
    std::vector<SealedNameRef> names;
    names.reserve(kept.attachments.size());
    for (const StoredAttachment& a : kept.attachments) names.push_back({a.id, a.name_enc});
    index_written(vault, summary, *written, names, folder_names(vault), tag_names(vault));
    RecordView view = written_view(std::move(summary), *written);
    view.attachments = std::move(before.attachments);
    view.revision = revision + 1;
    view.accessedAt = std::move(before.accessedAt);
    return view;
}

}  // namespace qf::records
