#include "src/records/index_build.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/views.hpp"
#include "src/vault/meta.hpp"

namespace qf::records {
namespace {

using database::Statement;
using NameMap = std::map<std::string, std::string, std::less<>>;
using Entry = std::pair<search::RecordSummary, std::string>;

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

// The stored rows of one record's index entry besides its summary, however they were read.
struct FieldRow {
    std::string id, type;
    std::optional<Bytes> label;
    Bytes value;
    bool sensitive = false;
};
struct AttachmentRow {
    std::string id;
    Bytes name;
};

// The same rows borrowed from wherever they were read.
struct FieldView {
    std::string_view id, type;
    std::optional<ByteView> label;
    ByteView value;
    bool sensitive = false;
};
struct AttachmentView {
    std::string_view id;
    ByteView name;
};

std::optional<Key32> content_key(const vault::VaultKeys& vault_keys, std::string_view vault_id,
                                 std::string_view record_id, ByteView wrapped_bytes) {
    auto wrapped = keys::wrapped_from_bytes(wrapped_bytes);
    if (!wrapped) return std::nullopt;
    return content_key_from_wrapped(vault_keys, vault_id, record_id, *wrapped);
}

FieldRow field_row(const Statement& st, int first) {
    FieldRow f;
    f.id = st.text(first);
    f.type = st.text(first + 1);
    f.label = st.opt_blob(first + 2);
    f.value = st.blob(first + 3);
    f.sensitive = st.int64(first + 4) != 0;
    return f;
}

// The entry's text and subtitle from its rows: the one place the build and the refresh of a single
// entry make it. `fields` are only looked at when the content key opened.
std::pair<search::RecordSummary, std::string> entry_from_rows(const vault::VaultKeys& keys, std::string_view vault_id,
                                                              search::RecordSummary s,
                                                              const std::optional<Key32>& content_key,
                                                              std::span<const FieldView> fields,
                                                              std::span<const AttachmentView> attachments,
                                                              const NameLookup& folder_name,
                                                              const NameLookup& tag_name) {
    const std::string& id = s.id;
    std::string text = s.title;
    std::optional<std::string> subtitle;
    if (content_key) {
        for (const FieldView& f : fields) {
            if (f.label) {
                if (auto label = aead::open_str(*content_key, field_aad(vault_id, id, f.id, FieldPart::Label), *f.label))
                    append(text, label->view());
            }
            if (f.sensitive) continue;  // never opened here
            auto value = aead::open_str(*content_key, field_aad(vault_id, id, f.id, FieldPart::Value), f.value);
            if (!value) continue;
            if (!subtitle && !value->empty() && (f.type == "username" || f.type == "url"))
                subtitle = std::string(value->view());
            append(text, value->view());
        }
    }
    if (s.folderId) {
        if (auto name = folder_name(*s.folderId)) append(text, *name);
    }
    for (const std::string& tag : s.tagIds) {
        if (auto name = tag_name(tag)) append(text, *name);
    }
    for (const AttachmentView& a : attachments) {
        if (auto name = aead::open_str(keys.domain(vault::Domain::Attachments), records::name_aad(vault_id, id, a.id),
                                       a.name))
            append(text, name->view());
    }
    s.subtitle = std::move(subtitle);
    return {std::move(s), std::move(text)};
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
    auto summary = summaries_.read(id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return Entry{};

    wrapped_key_.reset();
    wrapped_key_.bind_text(1, id);
    auto key_row = wrapped_key_.step();
    if (!key_row) return tl::unexpected(key_row.error());
    std::optional<Key32> key;
    if (*key_row) key = content_key(*keys_, vault_id_, id, wrapped_key_.blob(0));
    std::vector<FieldRow> fields;
    if (key) {
        fields_.reset();
        fields_.bind_text(1, id);
        for (;;) {
            auto row = fields_.step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            fields.push_back(field_row(fields_, 0));
        }
    }
    std::vector<AttachmentRow> attachments;
    attachment_names_.reset();
    attachment_names_.bind_text(1, id);
    for (;;) {
        auto row = attachment_names_.step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        attachments.push_back({attachment_names_.text(0), attachment_names_.blob(1)});
    }
    std::vector<FieldView> field_views;
    for (const FieldRow& f : fields)
        field_views.push_back({f.id, f.type, f.label ? std::optional<ByteView>(*f.label) : std::nullopt, f.value,
                               f.sensitive});
    std::vector<AttachmentView> attachment_views;
    for (const AttachmentRow& a : attachments) attachment_views.push_back({a.id, a.name});
    return Entry(entry_from_rows(*keys_, vault_id_, std::move(**summary), key, field_views, attachment_views,
                                 folder_name, tag_name));
}

namespace {

// Copies of many small column values in a few large blocks that never move, so that a build over
// many thousand records does not make (and free) several allocations per row.
class Arena {
public:
    ByteView put(ByteView bytes) {
        if (bytes.empty()) return {};
        if (free_ < bytes.size()) {
            const std::size_t size = std::max(kBlock, bytes.size());
            blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
            next_ = blocks_.back().get();
            free_ = size;
        }
        std::uint8_t* at = next_;
        std::copy(bytes.begin(), bytes.end(), at);
        next_ += bytes.size();
        free_ -= bytes.size();
        return {at, bytes.size()};
    }
    std::string_view put(std::string_view text) { return as_text(put(as_bytes(text))); }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint8_t* next_ = nullptr;
    std::size_t free_ = 0;
};

struct RecordRows {
    std::string id;
    SummaryRow summary;
    ByteView wrapped_key;
    std::span<const FieldView> fields;
    std::span<const AttachmentView> attachments;
};

}  // namespace

// Every row the entries are made of: one scan per table for the whole vault instead of several
// statements per record. The tables are read in their own order rather than through their indexes
// (which would look up every row a second time); each record's fields are then put in the order
// the per-record statements of EntryComposer give (sort order, then row id), so both paths make
// the same entries. Views point into `arena`.
struct IndexRows {
    std::string vault_id;
    std::vector<RecordRows> records;
    std::vector<FieldView> fields;            // grouped by record
    std::vector<AttachmentView> attachments;  // grouped by record, in row order
    Arena arena;
};

void IndexRowsDeleter::operator()(IndexRows* rows) const noexcept {
    delete rows;
}

namespace {

VaultResult<std::size_t> count_rows(database::Connection& db, std::string_view sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? static_cast<std::size_t>(st->int64(0)) : 0;
}

VaultResult<IndexRows> read_rows(database::Connection& db, std::string_view vault_id) {
    IndexRows out;
    out.vault_id = std::string(vault_id);
    const auto scan = [&db](std::string_view sql, std::string_view bind, const auto& each) -> VaultResult<void> {
        auto st = Statement::prepare(db, sql);
        if (!st) return tl::unexpected(st.error());
        if (!bind.empty()) st->bind_text(1, bind);
        for (;;) {
            auto row = st->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) return {};
            each(*st);
        }
    };
    auto records = count_rows(db, "SELECT count(*) FROM records");
    if (!records) return tl::unexpected(records.error());
    out.records.reserve(*records);
    auto read = scan(
        "SELECT id, record_type, folder_id, title_enc, favourite, created_at, updated_at, archived_at, trashed_at, "
        "wrapped_content_key FROM records NOT INDEXED WHERE vault_id = ?1",
        vault_id, [&](const Statement& st) {
            RecordRows r;
            r.id = st.text(0);
            r.summary.record_type = st.text(1);
            r.summary.folder_id = st.opt_text(2);
            r.summary.title_enc = st.blob(3);
            r.summary.favourite = st.int64(4) != 0;
            r.summary.created_at = st.text(5);
            r.summary.updated_at = st.text(6);
            r.summary.archived = !st.is_null(7);
            r.summary.trashed = !st.is_null(8);
            r.wrapped_key = out.arena.put(st.blob_view(9));
            out.records.push_back(std::move(r));
        });
    if (!read) return tl::unexpected(read.error());
    // Views of the ids: the records vector is complete and no longer moves.
    std::unordered_map<std::string_view, std::size_t> slot;
    slot.reserve(out.records.size());
    for (std::size_t k = 0; k < out.records.size(); ++k) slot.emplace(out.records[k].id, k);
    const auto record_of = [&slot](std::string_view id) -> std::optional<std::size_t> {
        auto it = slot.find(id);
        if (it == slot.end()) return std::nullopt;
        return it->second;
    };

    read = scan("SELECT record_id, tag_id FROM record_tags ORDER BY record_id, tag_id", {}, [&](const Statement& st) {
        if (auto k = record_of(st.text_view(0))) out.records[*k].summary.tag_ids.push_back(st.text(1));
    });
    if (!read) return tl::unexpected(read.error());

    struct FieldSlot {
        std::size_t record;
        std::int64_t sort_order, rowid;
        FieldView view;
    };
    std::vector<FieldSlot> fields;
    auto field_count = count_rows(db, "SELECT count(*) FROM record_fields");
    if (!field_count) return tl::unexpected(field_count.error());
    fields.reserve(*field_count);
    read = scan(
        "SELECT record_id, id, field_type, label_enc, value_enc, is_sensitive, sort_order, rowid "
        "FROM record_fields NOT INDEXED",
        {}, [&](const Statement& st) {
            auto k = record_of(st.text_view(0));
            if (!k) return;
            FieldView v{.id = out.arena.put(st.text_view(1)),
                        .type = out.arena.put(st.text_view(2)),
                        .label = std::nullopt,
                        .value = out.arena.put(st.blob_view(4)),
                        .sensitive = st.int64(5) != 0};
            if (!st.is_null(3)) v.label = out.arena.put(st.blob_view(3));
            if (v.type == "totp_secret") out.records[*k].summary.has_totp = true;
            fields.push_back({*k, st.int64(6), st.int64(7), v});
        });
    if (!read) return tl::unexpected(read.error());
    std::sort(fields.begin(), fields.end(), [](const FieldSlot& a, const FieldSlot& b) {
        return std::tie(a.record, a.sort_order, a.rowid) < std::tie(b.record, b.sort_order, b.rowid);
    });
    out.fields.reserve(fields.size());
    for (const FieldSlot& f : fields) out.fields.push_back(f.view);

    std::vector<std::pair<std::size_t, AttachmentView>> attachments;
    read = scan("SELECT record_id, id, display_name_enc FROM attachments NOT INDEXED WHERE deleted_at IS NULL", {},
                [&](const Statement& st) {
                    auto k = record_of(st.text_view(0));
                    if (!k) return;
                    ++out.records[*k].summary.attachment_count;
                    attachments.push_back({*k, {out.arena.put(st.text_view(1)), out.arena.put(st.blob_view(2))}});
                });
    if (!read) return tl::unexpected(read.error());
    std::stable_sort(attachments.begin(), attachments.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.attachments.reserve(attachments.size());
    for (const auto& a : attachments) out.attachments.push_back(a.second);

    for (std::size_t k = 0, f = 0, a = 0; k < out.records.size(); ++k) {
        const std::size_t f0 = f, a0 = a;
        while (f < fields.size() && fields[f].record == k) ++f;
        while (a < attachments.size() && attachments[a].first == k) ++a;
        out.records[k].fields = std::span<const FieldView>(out.fields).subspan(f0, f - f0);
        out.records[k].attachments = std::span<const AttachmentView>(out.attachments).subspan(a0, a - a0);
    }
    return out;
}

// Every record's entry, each passed through `finish` (on the thread that made it), in the order
// the records were read; records whose title does not open are counted instead.
template <class Finish>
VaultResult<std::pair<std::vector<std::invoke_result_t<Finish, Entry>>, std::size_t>> all_entries(
    database::Connection& db, const vault::VaultKeys& keys, const Finish& finish, IndexRows* prefetched) {
    using Out = std::invoke_result_t<Finish, Entry>;
    auto first_id = vault::meta::first_vault_id(db);
    if (!first_id) return tl::unexpected(first_id.error());
    if (!*first_id) return tl::unexpected(errors::from_database_text("no vault_meta row"));
    const std::string vault_id = std::move(**first_id);

    const Key32& metadata_key = keys.domain(vault::Domain::RecordMetadata);
    auto folders = names(db, "SELECT id, name_enc FROM folders WHERE vault_id = ?1", "folder", metadata_key, vault_id);
    if (!folders) return tl::unexpected(folders.error());
    auto tags = names(db, "SELECT id, name_enc FROM tags WHERE vault_id = ?1", "tag", metadata_key, vault_id);
    if (!tags) return tl::unexpected(tags.error());
    std::optional<IndexRows> read;
    IndexRows* rows = prefetched;
    if (!rows || rows->vault_id != vault_id) {
        auto fresh = read_rows(db, vault_id);
        if (!fresh) return tl::unexpected(fresh.error());
        rows = &read.emplace(std::move(*fresh));
    }

    const auto lookup = [](const NameMap& map) {
        return [&map](std::string_view id) -> std::optional<std::string> {
            auto it = map.find(id);
            if (it == map.end()) return std::nullopt;
            return it->second;
        };
    };
    const NameLookup folder_name = lookup(*folders), tag_name = lookup(*tags);

    // Opening and composing is most of the remaining work and touches nothing shared but read-only
    // rows, keys and names, so it runs over chunks of the records on a few threads; results keep
    // the records' order. The connection is only used above, from the calling thread.
    const std::size_t n = rows->records.size();
    std::vector<std::optional<Out>> made(n);
    std::vector<char> skip(n, 0);
    const auto make = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            RecordRows& r = rows->records[k];
            auto summary = summary_from_row(keys, vault_id, r.id, std::move(r.summary));
            if (!summary) {
                skip[k] = 1;
                continue;
            }
            const std::optional<Key32> key = content_key(keys, vault_id, r.id, r.wrapped_key);
            made[k] = finish(entry_from_rows(keys, vault_id, std::move(*summary), key, r.fields, r.attachments,
                                             folder_name, tag_name));
        }
    };
    constexpr std::size_t kPerThreadAtLeast = 512, kMaxThreads = 8;
    const std::size_t threads =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), n / kPerThreadAtLeast), 1,
                                kMaxThreads);
    {
        std::vector<std::jthread> helpers;
        const std::size_t chunk = (n + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(n, t * chunk), end = std::min(n, begin + chunk);
            try {
                helpers.emplace_back(make, begin, end);
            } catch (const std::system_error&) {
                make(begin, end);  // no thread to be had: this one does the chunk
            }
        }
        make(0, std::min(n, chunk));
    }  // joins the helpers

    std::pair<std::vector<Out>, std::size_t> out{{}, 0};
    out.first.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (skip[k]) ++out.second;
        if (made[k]) out.first.push_back(std::move(*made[k]));
    }
    return out;
}

}  // namespace

VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys) {
    auto all = all_entries(db, keys, [](Entry e) { return e; }, nullptr);
    if (!all) return tl::unexpected(all.error());
    return IndexDocs{std::move(all->first), all->second};
}

VaultResult<PrefetchedRows> read_index_rows(database::Connection& db, std::string_view vault_id) {
    auto rows = read_rows(db, vault_id);
    if (!rows) return tl::unexpected(rows.error());
    return PrefetchedRows(new IndexRows(std::move(*rows)));
}

VaultResult<search::SearchIndex> build_index(database::Connection& db, const vault::VaultKeys& keys,
                                             PrefetchedRows rows) {
    // The entries are made ready (lower-cased) on the threads that compose them.
    auto all = all_entries(
        db, keys, [](Entry e) { return search::SearchIndex::prepare(std::move(e.first), e.second); }, rows.get());
    if (!all) return tl::unexpected(all.error());
    return search::SearchIndex::from_entries(std::move(all->first), all->second);
}

}  // namespace qf::records

namespace qf::search {

VaultResult<SearchIndex> SearchIndex::build(database::Connection& db, const vault::VaultKeys& keys) {
    return records::build_index(db, keys, nullptr);
}

SearchIndex SearchIndex::from_entries(std::vector<Prepared> entries, std::size_t skipped) {
    SearchIndex index;
    index.docs_.reserve(entries.size());
    index.rows_.reserve(entries.size());
    index.positions_.reserve(entries.size());
    for (Prepared& entry : entries) index.store(std::move(entry));
    index.skipped_ = skipped;
    return index;
}

}  // namespace qf::search
