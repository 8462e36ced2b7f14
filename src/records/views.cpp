/*
 * Turns stored record rows into summaries and full views, opening sealed text on the way. A
 * summary takes its title from the metadata domain key, then gains tags, an attachment count and a
 * TOTP flag from further queries. The full view starts from that summary and adds the fields,
 * opened with the record's own key, then revision, access time, attachments and a subtitle.
 * Fetching a record for display also stamps its access time, after the view has been built.
 */
#include "src/records/views.hpp"
#include "base/clock.hpp"

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/records/record_keys.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {
namespace {

VaultError decrypt_failed() { return VaultError(ErrorCode::RecordDecryptFailed); }

// Runs a single-value COUNT(*) bound to one record id.
VaultResult<std::int64_t> count_for(database::Statement& stmt, std::string_view record_id) {
    // The same statement serves one record after another, so it is rewound before the next id is
    // bound.
    stmt.reset();
    stmt.bind_text(1, record_id);
    auto row = stmt.step();
    if (!row) return tl::unexpected(row.error());
    return *row ? stmt.int64(0) : 0;
}

}  // namespace

// The vault id is copied but the keys are held by pointer: the caller's keys must outlive the
// reader, the id text need not.
SummaryReader::SummaryReader(const vault::VaultKeys& keys, std::string_view vault_id, database::Statement record,
                             database::Statement tags, database::Statement attachments,
                             database::Statement totp) noexcept
    : keys_(&keys),
      vault_id_(vault_id),
      record_(std::move(record)),
      tags_(std::move(tags)),
      attachments_(std::move(attachments)),
      totp_(std::move(totp)) {}

// All four statements are prepared before a reader exists, so read() never meets a missing one.
// The column order of the first SELECT is what read() relies on when it fetches by index; change
// both together.
VaultResult<SummaryReader> SummaryReader::prepare(database::Connection& db, const vault::VaultKeys& keys,
                                                  std::string_view vault_id) {
    auto record = database::Statement::prepare(
        db, "SELECT record_type, folder_id, title_enc, favourite, created_at, updated_at, archived_at, trashed_at "
            "FROM records WHERE id = ?1 AND vault_id = ?2");
    if (!record) return tl::unexpected(record.error());
    auto tags = database::Statement::prepare(db, "SELECT tag_id FROM record_tags WHERE record_id = ?1");
    if (!tags) return tl::unexpected(tags.error());
    auto attachments =
        database::Statement::prepare(db, "SELECT COUNT(*) FROM attachments WHERE record_id = ?1 AND deleted_at IS NULL");
    if (!attachments) return tl::unexpected(attachments.error());
    // Looks only at the field type, so the TOTP flag needs no secret to be opened.
    auto totp = database::Statement::prepare(
        db, "SELECT COUNT(*) FROM record_fields WHERE record_id = ?1 AND field_type = 'totp_secret'");
    if (!totp) return tl::unexpected(totp.error());
    return SummaryReader(keys, vault_id, std::move(*record), std::move(*tags), std::move(*attachments),
                         std::move(*totp));
}

VaultResult<search::RecordSummary> summary_from_row(const vault::VaultKeys& keys, std::string_view vault_id,
                                                    std::string_view record_id, SummaryRow row) {
    // The associated data is built from the vault and record ids, so a sealed title copied from
    // another record does not open here.
    auto title = aead::open_str(keys.domain(vault::Domain::RecordMetadata), title_aad(vault_id, record_id),
                                row.title_enc);
    if (!title) return tl::unexpected(decrypt_failed());
    search::RecordSummary s;
    s.id = std::string(record_id);
    s.recordType = std::move(row.record_type);
    s.folderId = std::move(row.folder_id);
    s.title = std::string(title->view());
    s.favourite = row.favourite;
    s.createdAt = std::move(row.created_at);
    s.updatedAt = std::move(row.updated_at);
    s.archived = row.archived;
    s.trashed = row.trashed;
    s.tagIds = std::move(row.tag_ids);
    s.attachmentCount = row.attachment_count;
    s.hasTotp = row.has_totp;
    return s;
}

VaultResult<std::optional<search::RecordSummary>> SummaryReader::read(std::string_view record_id) {
    record_.reset();
    record_.bind_text(1, record_id).bind_text(2, vault_id_);
    auto row = record_.step();
    if (!row) return tl::unexpected(row.error());
    // An absent record is a success holding an empty optional, which callers must tell apart from
    // an error.
    if (!*row) return std::optional<search::RecordSummary>{};

    // Tags, attachment count and TOTP flag stay at their defaults in this row; they are written
    // straight into the summary further down, once the title has opened.
    SummaryRow r;
    r.record_type = record_.text(0);
    r.folder_id = record_.opt_text(1);
    r.title_enc = record_.blob(2);
    r.favourite = record_.int64(3) != 0;
    r.created_at = record_.text(4);
    r.updated_at = record_.text(5);
    // The times themselves are not kept: a record counts as archived or trashed as soon as the
    // column is not null.
    r.archived = !record_.is_null(6);
    r.trashed = !record_.is_null(7);
    // The title is opened before the other reads, so one that does not open fails first.
    auto s = summary_from_row(*keys_, vault_id_, record_id, std::move(r));
    if (!s) return tl::unexpected(s.error());

    tags_.reset();
    tags_.bind_text(1, record_id);
    for (;;) {
        auto tag = tags_.step();
        if (!tag) return tl::unexpected(tag.error());
        if (!*tag) break;
        s->tagIds.push_back(tags_.text(0));
    }
    auto attachments = count_for(attachments_, record_id);
    if (!attachments) return tl::unexpected(attachments.error());
    s->attachmentCount = static_cast<std::uint32_t>(*attachments);
    auto totp = count_for(totp_, record_id);
    if (!totp) return tl::unexpected(totp.error());
    // A flag rather than a count: a record with two TOTP fields gives true just as one does.
    s->hasTotp = *totp > 0;
    return std::optional<search::RecordSummary>(std::move(*s));
}

// Prepares four statements for a single read; a caller with many records should hold one
// SummaryReader instead.
VaultResult<std::optional<search::RecordSummary>> load_summary(database::Connection& db, const vault::VaultKeys& keys,
                                                               std::string_view vault_id, std::string_view record_id) {
    auto reader = SummaryReader::prepare(db, keys, vault_id);
    if (!reader) return tl::unexpected(reader.error());
    return reader->read(record_id);
}

VaultResult<RecordView> load_record_view(vault::UnlockedVault& vault, std::string_view record_id,
                                         bool include_sensitive) {
    // This read also proves that the record belongs to the vault. The queries below for fields and
    // revision select by record id alone, so it has to come first.
    auto summary = load_summary(vault.conn, vault.keys, vault.vault_id, record_id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // Labels and values are sealed under this key, unlike the title, which the summary opened with
    // the metadata domain key.
    auto key = unwrap_record_key(vault, record_id);
    if (!key) return tl::unexpected(key.error());

    RecordView view;
    // The order matters beyond display: it decides which username or url field comes first and so
    // supplies the subtitle. Equal sort_order values fall back to creation time.
    auto fields = database::Statement::prepare(
        vault.conn,
        "SELECT id, field_type, label_enc, value_enc, is_sensitive, sort_order FROM record_fields "
        "WHERE record_id = ?1 ORDER BY sort_order ASC, created_at ASC");
    if (!fields) return tl::unexpected(fields.error());
    fields->bind_text(1, record_id);
    std::optional<std::string> username, url;
    for (;;) {
        auto row = fields->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        FieldView field;
        field.id = fields->text(0);
        field.fieldType = fields->text(1);
        field.isSensitive = fields->int64(4) != 0;
        field.sortOrder = fields->int64(5);
        if (!fields->is_null(2)) {
            // Label and value use different parts in their associated data, so one cannot be
            // opened in place of the other, even within the same field.
            auto label = aead::open_str(*key, field_aad(vault.vault_id, record_id, field.id, FieldPart::Label),
                                        fields->blob(2));
            if (!label) return tl::unexpected(decrypt_failed());
            field.label = std::string(label->view());
        }
        // A withheld field still appears in the view with its id, type, label and isSensitive
        // flag; only its value stays unset.
        if (include_sensitive || !field.isSensitive) {
            auto value = aead::open_str(*key, field_aad(vault.vault_id, record_id, field.id, FieldPart::Value),
                                        fields->blob(3));
            if (!value) return tl::unexpected(decrypt_failed());
            field.value = std::string(value->view());
        }
        // Sensitive values never supply the subtitle, loaded or not.
        if (!field.isSensitive && field.value && !field.value->empty()) {
            // The first non-empty value wins. With username fields holding "", "alice" and "bob"
            // in that order, the empty one is passed over, "alice" is kept and "bob" is ignored.
            if (field.fieldType == "username" && !username) username = field.value;
            if (field.fieldType == "url" && !url) url = field.value;
        }
        // The field is moved away here, so the candidates above had to take their own copies of
        // the value.
        view.fields.push_back(std::move(field));
    }

    auto meta = database::Statement::prepare(vault.conn, "SELECT revision, accessed_at FROM records WHERE id = ?1");
    if (!meta) return tl::unexpected(meta.error());
    meta->bind_text(1, record_id);
    auto row = meta->step();
    if (!row) return tl::unexpected(row.error());
    if (*row) {
        view.revision = meta->int64(0);
        view.accessedAt = meta->opt_text(1);
    }
    auto attachments = records::list_views(vault, record_id);
    if (!attachments) return tl::unexpected(attachments.error());
    view.attachments = std::move(*attachments);

    (*summary)->subtitle = username ? std::move(username) : std::move(url);
    // Moved last, after the subtitle was set on it: the username if one was found, otherwise the
    // url, otherwise nothing.
    view.summary = std::move(**summary);
    return view;
}

VaultResult<RecordView> get_record(vault::UnlockedVault& vault, std::string_view record_id) {
    // Loaded before the update below, so accessedAt in the view is the earlier time. A view that
    // fails to load returns at once and leaves the stored time unchanged.
    auto view = load_record_view(vault, record_id, false);
    if (!view) return view;
    auto stamp = database::Statement::prepare(vault.conn, "UPDATE records SET accessed_at = ?2 WHERE id = ?1");
    if (!stamp) return tl::unexpected(stamp.error());
    stamp->bind_text(1, record_id).bind_text(2, clock::now_rfc3339());
    // A failed stamp fails the whole call, even though the view was already loaded.
    if (auto r = stamp->run(); !r) return tl::unexpected(r.error());
    return view;
}

}  // namespace qf::records
