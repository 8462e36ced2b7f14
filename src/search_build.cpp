#include "src/search_build.hpp"

#include <map>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "src/attachments/rows.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/views.hpp"

namespace qf::records {
namespace {

using database::Statement;
using NameMap = std::map<std::string, std::string, std::less<>>;

// Folder or tag names by id; names that do not open are left out.
VaultResult<NameMap> names(database::Connection& db, std::string_view sql, std::string_view pair_key,
                           const Key32& key, std::string_view vault_id) {
    auto select = Statement::prepare(db, sql);
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault_id);
    NameMap out;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        std::string id = select->text(0);
        auto name = aead::open_str(key, aad::context({{"vault", vault_id}, {pair_key, id}}), select->blob(1));
        if (name) out.emplace(std::move(id), std::string(name->view()));
    }
}

void append(std::string& text, std::string_view part) {
    text.push_back(' ');
    text.append(part);
}

}  // namespace

EntryComposer::EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id, SummaryReader summaries,
                             Statement wrapped_key, Statement fields, Statement attachment_names) noexcept
    : keys_(&keys),
      vault_id_(vault_id),
      summaries_(std::move(summaries)),
      wrapped_key_(std::move(wrapped_key)),
      fields_(std::move(fields)),
      attachment_names_(std::move(attachment_names)) {}

VaultResult<EntryComposer> EntryComposer::prepare(database::Connection& db, const vault::VaultKeys& keys,
                                                  std::string_view vault_id) {
    auto summaries = SummaryReader::prepare(db, keys, vault_id);
    if (!summaries) return tl::unexpected(summaries.error());
    auto wrapped_key = Statement::prepare(db, "SELECT wrapped_content_key FROM records WHERE id = ?1");
    if (!wrapped_key) return tl::unexpected(wrapped_key.error());
    auto fields = Statement::prepare(
        db, "SELECT id, field_type, label_enc, value_enc, is_sensitive FROM record_fields WHERE record_id = ?1");
    if (!fields) return tl::unexpected(fields.error());
    auto attachment_names = Statement::prepare(
        db, "SELECT id, display_name_enc FROM attachments WHERE record_id = ?1 AND deleted_at IS NULL");
    if (!attachment_names) return tl::unexpected(attachment_names.error());
    return EntryComposer(keys, vault_id, std::move(*summaries), std::move(*wrapped_key), std::move(*fields),
                         std::move(*attachment_names));
}

VaultResult<std::optional<std::pair<search::RecordSummary, std::string>>> EntryComposer::compose(
    std::string_view record_id, const NameLookup& folder_name, const NameLookup& tag_name) {
    using Entry = std::optional<std::pair<search::RecordSummary, std::string>>;
    const std::string id(record_id);
    const std::string& vault_id = vault_id_;
    auto summary = summaries_.read(id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return Entry{};
    search::RecordSummary& s = **summary;
    std::string text = s.title;

    wrapped_key_.reset();
    wrapped_key_.bind_text(1, id);
    auto key_row = wrapped_key_.step();
    if (!key_row) return tl::unexpected(key_row.error());
    std::optional<Key32> content_key;
    if (*key_row) {
        if (auto wrapped = keys::wrapped_from_bytes(wrapped_key_.blob(0)))
            content_key = content_key_from_wrapped(*keys_, vault_id, id, *wrapped);
    }
    std::optional<std::string> subtitle;
    if (content_key) {
        fields_.reset();
        fields_.bind_text(1, id);
        for (;;) {
            auto row = fields_.step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            const std::string field_id = fields_.text(0);
            if (!fields_.is_null(2)) {
                if (auto label = aead::open_str(*content_key, field_aad(vault_id, id, field_id, FieldPart::Label),
                                                fields_.blob(2)))
                    append(text, label->view());
            }
            if (fields_.int64(4) != 0) continue;  // sensitive: never opened here
            auto value = aead::open_str(*content_key, field_aad(vault_id, id, field_id, FieldPart::Value),
                                        fields_.blob(3));
            if (!value) continue;
            if (!subtitle && !value->empty()) {
                const std::string type = fields_.text(1);
                if (type == "username" || type == "url") subtitle = std::string(value->view());
            }
            append(text, value->view());
        }
    }
    if (s.folderId) {
        if (auto name = folder_name(*s.folderId)) append(text, *name);
    }
    for (const std::string& tag : s.tagIds) {
        if (auto name = tag_name(tag)) append(text, *name);
    }
    attachment_names_.reset();
    attachment_names_.bind_text(1, id);
    for (;;) {
        auto row = attachment_names_.step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        const std::string attachment_id = attachment_names_.text(0);
        if (auto name = aead::open_str(keys_->domain(vault::Domain::Attachments),
                                       attachments::name_aad(vault_id, id, attachment_id), attachment_names_.blob(1)))
            append(text, name->view());
    }
    s.subtitle = std::move(subtitle);
    return Entry(std::in_place, std::move(s), std::move(text));
}

VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys) {
    auto meta = Statement::prepare(db, "SELECT id FROM vault_meta LIMIT 1");
    if (!meta) return tl::unexpected(meta.error());
    auto meta_row = meta->step();
    if (!meta_row) return tl::unexpected(meta_row.error());
    if (!*meta_row) return tl::unexpected(errors::from_database_text("no vault_meta row"));
    const std::string vault_id = meta->text(0);

    const Key32& metadata_key = keys.domain(vault::Domain::RecordMetadata);
    auto folders = names(db, "SELECT id, name_enc FROM folders WHERE vault_id = ?1", "folder", metadata_key, vault_id);
    if (!folders) return tl::unexpected(folders.error());
    auto tags = names(db, "SELECT id, name_enc FROM tags WHERE vault_id = ?1", "tag", metadata_key, vault_id);
    if (!tags) return tl::unexpected(tags.error());

    auto ids = Statement::prepare(db, "SELECT id FROM records WHERE vault_id = ?1");
    if (!ids) return tl::unexpected(ids.error());
    ids->bind_text(1, vault_id);
    std::vector<std::string> record_ids;
    for (;;) {
        auto row = ids->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        record_ids.push_back(ids->text(0));
    }

    auto composer = EntryComposer::prepare(db, keys, vault_id);
    if (!composer) return tl::unexpected(composer.error());
    const auto lookup = [](const NameMap& map) {
        return [&map](std::string_view id) -> std::optional<std::string> {
            auto it = map.find(id);
            if (it == map.end()) return std::nullopt;
            return it->second;
        };
    };
    const NameLookup folder_name = lookup(*folders), tag_name = lookup(*tags);

    IndexDocs out;
    out.docs.reserve(record_ids.size());
    for (const std::string& id : record_ids) {
        auto entry = composer->compose(id, folder_name, tag_name);
        if (!entry) {
            if (entry.error().code() == ErrorCode::RecordDecryptFailed) {
                ++out.skipped;
                continue;
            }
            return tl::unexpected(entry.error());
        }
        if (!*entry) continue;  // gone since the id was read
        out.docs.push_back(std::move(**entry));
    }
    return out;
}

}  // namespace qf::records

namespace qf::search {

VaultResult<SearchIndex> SearchIndex::build(database::Connection& db, const vault::VaultKeys& keys) {
    auto docs = records::index_docs(db, keys);
    if (!docs) return tl::unexpected(docs.error());
    SearchIndex index;
    for (auto& [summary, text] : docs->docs) index.upsert(std::move(summary), text);
    for (std::size_t k = 0; k < docs->skipped; ++k) index.count_skipped();
    return index;
}

}  // namespace qf::search
