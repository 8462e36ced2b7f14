#include "src/records/index_refresh.hpp"

#include "crypto/aead.hpp"
#include "src/attachments/rows.hpp"
#include "src/database/database.hpp"
#include "src/records/names.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

void append(std::string& text, std::string_view part) {
    text.push_back(' ');
    text.append(part);
}

VaultError decrypt_failed() { return VaultError(ErrorCode::RecordDecryptFailed); }

}  // namespace

VaultResult<std::optional<std::pair<search::RecordSummary, std::string>>> index_entry(vault::UnlockedVault& vault,
                                                                                      std::string_view record_id) {
    using Entry = std::optional<std::pair<search::RecordSummary, std::string>>;
    auto summary = load_summary(vault.conn, vault.keys, vault.vault_id, record_id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return Entry{};
    search::RecordSummary& s = **summary;
    std::string text = s.title;

    auto key = unwrap_record_key(vault, record_id);
    if (!key) return tl::unexpected(key.error());
    // The same statement as the full build, so that the fields come in the same row order.
    auto fields = Statement::prepare(
        vault.conn, "SELECT id, field_type, label_enc, value_enc, is_sensitive FROM record_fields WHERE record_id = ?1");
    if (!fields) return tl::unexpected(fields.error());
    fields->bind_text(1, record_id);
    for (;;) {
        auto row = fields->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        const std::string field_id = fields->text(0);
        if (!fields->is_null(2)) {
            auto label = aead::open_str(*key, field_aad(vault.vault_id, record_id, field_id, FieldPart::Label),
                                        fields->blob(2));
            if (!label) return tl::unexpected(decrypt_failed());
            append(text, label->view());
        }
        if (fields->int64(4) != 0) continue;  // sensitive values never enter the index
        auto value = aead::open_str(*key, field_aad(vault.vault_id, record_id, field_id, FieldPart::Value),
                                    fields->blob(3));
        if (!value) return tl::unexpected(decrypt_failed());
        if (!s.subtitle && !value->empty()) {
            const std::string type = fields->text(1);
            if (type == "username" || type == "url") s.subtitle = std::string(value->view());
        }
        append(text, value->view());
    }

    if (s.folderId) {
        auto name = load_name(vault, Grouping::Folder, *s.folderId);
        if (!name) return tl::unexpected(name.error());
        if (*name) append(text, **name);
    }
    for (const std::string& tag : s.tagIds) {
        auto name = load_name(vault, Grouping::Tag, tag);
        if (!name) return tl::unexpected(name.error());
        if (*name) append(text, **name);
    }
    auto attachments = Statement::prepare(
        vault.conn, "SELECT id, display_name_enc FROM attachments WHERE record_id = ?1 AND deleted_at IS NULL");
    if (!attachments) return tl::unexpected(attachments.error());
    attachments->bind_text(1, record_id);
    for (;;) {
        auto row = attachments->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        const std::string attachment_id = attachments->text(0);
        if (auto name = aead::open_str(vault.keys.domain(vault::Domain::Attachments),
                                       attachments::name_aad(vault.vault_id, record_id, attachment_id),
                                       attachments->blob(1)))
            append(text, name->view());
    }
    return Entry(std::in_place, std::move(s), std::move(text));
}

VaultResult<void> refresh_index_entry(vault::UnlockedVault& vault, std::string_view record_id) {
    auto entry = index_entry(vault, record_id);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) {
        vault.index.remove(record_id);
        return {};
    }
    vault.index.upsert(std::move((*entry)->first), (*entry)->second);
    return {};
}

VaultResult<void> rebuild_index(vault::UnlockedVault& vault) {
    auto index = search::SearchIndex::build(vault.conn, vault.keys);
    if (!index) return tl::unexpected(index.error());
    vault.index = std::move(*index);
    return {};
}

}  // namespace qf::records
