/*
 * Turns stored record rows into plain summaries and views, opening sealed titles, labels and
 * values on the way. Titles open with the vault's keys, so a summary needs nothing more; labels
 * and values need the record's content key, which open_record unwraps before it reaches the
 * fields. The list summary tolerates a title that does not open, while the other paths fail on it.
 * load_record_view joins reading and opening, and get_record adds the access stamp afterwards.
 */
#include "src/records/record_views.hpp"

#include <algorithm>
#include <tuple>

#include "base/clock.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/records/draft.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

VaultError decrypt_failed() { return VaultError(ErrorCode::RecordDecryptFailed); }

}  // namespace

namespace {

// Takes the title already opened or replaced, so the strict and the tolerant caller share one
// mapping. Archived and trashed follow from whether a time is present, not from its value. The
// subtitle stays unset, because it comes from field values; open_record fills it in.
search::RecordSummary summary_with_title(std::string_view record_id, std::string title, SummaryRow row) {
    search::RecordSummary s;
    s.id = std::string(record_id);
    s.recordType = std::move(row.record_type);
    s.folderId = std::move(row.folder_id);
    s.title = std::move(title);
    s.favourite = row.favourite;
    s.createdAt = std::move(row.created_at);
    s.updatedAt = std::move(row.updated_at);
    s.archived = row.archived_at.has_value();
    s.trashed = row.trashed_at.has_value();
    s.tagIds = std::move(row.tag_ids);
    s.attachmentCount = row.attachment_count;
    s.hasTotp = row.has_totp;
    return s;
}

}  // namespace

VaultResult<search::RecordSummary> summary_from_row(const vault::VaultKeys& keys, std::string_view vault_id,
                                                    std::string_view record_id, SummaryRow row) {
    auto title = open_title(keys, vault_id, record_id, row.title_enc);
    if (!title) return tl::unexpected(decrypt_failed());
    return summary_with_title(record_id, std::string(title->view()), std::move(row));
}

search::RecordSummary listed_summary(const vault::VaultKeys& keys, std::string_view vault_id,
                                     std::string_view record_id, SummaryRow row, bool& damaged) {
    auto title = open_title(keys, vault_id, record_id, row.title_enc);
    // Written on each call, so a readable title sets it back to false and a caller can reuse one
    // flag from row to row.
    damaged = !title;
    return summary_with_title(record_id, title ? std::string(title->view()) : std::string(unreadable_title),
                              std::move(row));
}

VaultResult<std::optional<search::RecordSummary>> load_summary(database::Connection& db, const vault::VaultKeys& keys,
                                                               std::string_view vault_id, std::string_view record_id) {
    auto stored = read_record(db, vault_id, record_id);
    if (!stored) return tl::unexpected(stored.error());
    // Absence is an empty result here, whereas load_record_view turns the same case into an error.
    if (!*stored) return std::optional<search::RecordSummary>{};
    auto s = summary_from_row(keys, vault_id, record_id, std::move((*stored)->columns));
    if (!s) return tl::unexpected(s.error());
    return std::optional<search::RecordSummary>(std::move(*s));
}

std::optional<std::string> view_subtitle(const std::vector<FieldView>& fields) {
    std::optional<std::string> username, url;
    for (const FieldView& field : fields) {
        // Sensitive values never supply the subtitle, loaded or not.
        if (field.isSensitive || !field.value || field.value->empty()) continue;
        // The first match of each type is kept, and the loop runs to the end because a username
        // wins over a url even when the url field comes earlier.
        if (field.fieldType == "username" && !username) username = field.value;
        if (field.fieldType == "url" && !url) url = field.value;
    }
    return username ? std::move(username) : std::move(url);
}

std::optional<std::string> draft_subtitle(const RecordDraft& draft) {
    std::vector<const FieldDraft*> order;
    for (const FieldDraft& field : draft.fields) order.push_back(&field);
    // Sorting pointers leaves the draft untouched and copies no values. The sort must be stable so
    // that equal sort orders keep the draft's order: fields with sort orders 2, 1, 1 are visited
    // as second, third, first.
    std::stable_sort(order.begin(), order.end(),
                     [](const FieldDraft* a, const FieldDraft* b) { return a->sortOrder < b->sortOrder; });
    std::optional<std::string> username, url;
    for (const FieldDraft* field : order) {
        if (is_sensitive(*field) || field->value.empty()) continue;
        if (field->fieldType == "username" && !username) username = std::string(field->value.view());
        if (field->fieldType == "url" && !url) url = std::string(field->value.view());
    }
    return username ? std::move(username) : std::move(url);
}

VaultResult<OpenedRecord> open_record(const vault::UnlockedVault& vault, StoredRecord record, bool include_sensitive) {
    // A reference into `record`, whose other members are moved out one by one below; record.id
    // itself must stay in place until the end.
    const std::string& id = record.id;
    auto summary = summary_from_row(vault.keys, vault.vault_id, id, std::move(record.columns));
    if (!summary) return tl::unexpected(summary.error());
    auto key = open_content_key(vault.keys, vault.vault_id, id, record.wrapped_key);
    if (!key) return tl::unexpected(key.error());

    // The view lists fields by sort order, then by creation time; the store gives them by sort order,
    // then in row order, which breaks the remaining ties.
    std::stable_sort(record.fields.begin(), record.fields.end(), [](const SealedField& a, const SealedField& b) {
        // For example, rows (2, early), (1, late), (1, early) come out as third, second, first.
        return std::tie(a.sort_order, a.created_at) < std::tie(b.sort_order, b.created_at);
    });
    // The key moves into the result before any field is opened, so the loop uses out.content_key;
    // `key` is spent from here on.
    OpenedRecord out{RecordView{}, std::move(*key)};
    RecordView& view = out.view;
    view.fields.reserve(record.fields.size());
    for (SealedField& f : record.fields) {
        FieldView field;
        // f.id is emptied by this move, so the label and value below are opened with field.id,
        // which must therefore be set first.
        field.id = std::move(f.id);
        field.fieldType = std::move(f.type);
        field.isSensitive = f.sensitive;
        field.sortOrder = f.sort_order;
        // Labels are opened for sensitive fields too, even when their values are left out.
        if (f.label) {
            auto label = open_field(out.content_key, vault.vault_id, id, field.id, FieldPart::Label, *f.label);
            if (!label) return tl::unexpected(decrypt_failed());
            field.label = std::string(label->view());
        }
        // A sensitive value that is left out stays absent rather than becoming an empty text, so
        // the two can be told apart.
        if (include_sensitive || !field.isSensitive) {
            auto value = open_field(out.content_key, vault.vault_id, id, field.id, FieldPart::Value, f.value);
            if (!value) return tl::unexpected(decrypt_failed());
            field.value = std::string(value->view());
        }
        view.fields.push_back(std::move(field));
    }
    view.revision = record.revision;
    view.accessedAt = std::move(record.accessed_at);
    view.attachments = attachment_views(vault, id, record.attachments);
    // Needs the finished, sorted field list. view_subtitle skips sensitive fields even when their
    // values were opened, so the subtitle is the same with and without include_sensitive.
    summary->subtitle = view_subtitle(view.fields);
    view.summary = std::move(*summary);
    return out;
}

VaultResult<RecordView> load_record_view(vault::UnlockedVault& vault, std::string_view record_id,
                                         bool include_sensitive) {
    auto stored = read_record(vault.conn, vault.vault_id, record_id);
    if (!stored) return tl::unexpected(stored.error());
    if (!*stored) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    auto opened = open_record(vault, std::move(**stored), include_sensitive);
    if (!opened) return tl::unexpected(opened.error());
    // Only the view leaves; the content key stays in `opened` and goes out of scope with it.
    return std::move(opened->view);
}

VaultResult<RecordView> get_record(vault::UnlockedVault& vault, std::string_view record_id) {
    // Read before the stamp is written, so the view carries the earlier access time and a record
    // that fails to open is not stamped.
    auto view = load_record_view(vault, record_id, false);
    if (!view) return view;
    // The stamp only records that the record was read: reading must not fail with it (a full disk,
    // a busy database), so its failure is let go.
    (void)write_accessed(vault.conn, record_id, clock::now_rfc3339());
    return view;
}

}  // namespace qf::records
