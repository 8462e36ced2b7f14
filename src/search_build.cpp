/*
 * Turns encrypted database rows into search entries, a summary and one plain text per record,
 * along two paths. index_docs reads whole tables, groups the rows by record and opens them on up
 * to four threads, and SearchIndex::build stores what it returns. EntryComposer prepares its
 * statements once and then composes single entries on demand. Both paths meet in entry_from_rows,
 * so what can be searched is decided there. A name, label or value that does not open is left out
 * while the rest of its entry stays; a failed database read ends the whole call.
 */
#include "src/search_build.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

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
        // The associated data ties a name to its vault, its kind and its id, so a name copied to
        // another row, or a folder's name put on a tag, does not open.
        auto name = aead::open_str(key, aad::context({{"vault", vault_id}, {pair_key, id}}), select->blob(1));
        if (name) out.emplace(std::move(id), std::string(name->view()));
    }
}

// The space keeps neighbouring parts from running together: "Mail" and "ann" give "Mail ann",
// which does not contain "lann".
void append(std::string& text, std::string_view part) {
    text.push_back(' ');
    text.append(part);
}

// The stored rows of one record's index entry besides its summary, however they were read.
struct FieldRow {
    // `label` and `value` are still encrypted here and are opened in entry_from_rows. This split
    // lets the build read on one thread and decrypt on several. A NULL label column gives no
    // label.
    std::string id, type;
    std::optional<Bytes> label;
    Bytes value;
    bool sensitive = false;
};
struct AttachmentRow {
    std::string id;
    Bytes name;
};

// Having no key is not an error to the callers: the record is still indexed by its title, folder,
// tags and attachment names, only without its fields.
std::optional<Key32> content_key(const vault::VaultKeys& vault_keys, std::string_view vault_id,
                                 std::string_view record_id, ByteView wrapped_bytes) {
    auto wrapped = keys::wrapped_from_bytes(wrapped_bytes);
    if (!wrapped) return std::nullopt;
    return content_key_from_wrapped(vault_keys, vault_id, record_id, *wrapped);
}

// `first` is the column of the field's id, with the other four following in this order: 0 in
// compose, 1 in the build, whose rows start with the record id. Both SELECT lists must keep to it.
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
                                                              const std::vector<FieldRow>& fields,
                                                              const std::vector<AttachmentRow>& attachments,
                                                              const NameLookup& folder_name,
                                                              const NameLookup& tag_name) {
    // Refers into `s`, so `s` must not be moved from before the attachment loop has used `id` for
    // the last time.
    const std::string& id = s.id;
    // The title starts the text, followed by labels and values, folder, tags and attachment names.
    // A record "Mail" with a field labelled "Login" holding "ann", in the folder "Work", gives
    // "Mail Login ann Work".
    std::string text = s.title;
    std::optional<std::string> subtitle;
    if (content_key) {
        for (const FieldRow& f : fields) {
            if (f.label) {
                if (auto label = aead::open_str(*content_key, field_aad(vault_id, id, f.id, FieldPart::Label), *f.label))
                    append(text, label->view());
            }
            // The label went in above, so a record can be found by the label of a sensitive field,
            // while the value reaches neither the text nor the subtitle.
            if (f.sensitive) continue;  // never opened here
            auto value = aead::open_str(*content_key, field_aad(vault_id, id, f.id, FieldPart::Value), f.value);
            if (!value) continue;
            // The first non-empty username or url in row order wins. An empty one does not count,
            // so a later url can still become the subtitle.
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
    for (const AttachmentRow& a : attachments) {
        // Attachment names open with a key of the vault, not with the record's content key, so
        // they stay searchable when that key is missing.
        if (auto name = aead::open_str(keys.domain(vault::Domain::Attachments), attachments::name_aad(vault_id, id, a.id),
                                       a.name))
            append(text, name->view());
    }
    // Set even when no field qualified, so an entry without a usable username or url has no
    // subtitle.
    s.subtitle = std::move(subtitle);
    return {std::move(s), std::move(text)};
}

}  // namespace

// Keeps the address of `keys`, which must therefore outlive the composer.
EntryComposer::EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id, SummaryReader summaries,
                             Statement wrapped_key, Statement fields, Statement attachment_names) noexcept
    : keys_(&keys),
      vault_id_(vault_id),
      summaries_(std::move(summaries)),
      wrapped_key_(std::move(wrapped_key)),
      fields_(std::move(fields)),
      attachment_names_(std::move(attachment_names)) {}

// The constructor runs only once every statement is prepared, so a composer that exists can always
// run compose without preparing anything.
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

// An error means that a read failed, an empty result that there is no summary for this id. Callers
// have to tell the two apart.
VaultResult<std::optional<std::pair<search::RecordSummary, std::string>>> EntryComposer::compose(
    std::string_view record_id, const NameLookup& folder_name, const NameLookup& tag_name) {
    using Entry = std::optional<std::pair<search::RecordSummary, std::string>>;
    const std::string id(record_id);
    auto summary = summaries_.read(id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return Entry{};

    // The statements are reused from call to call, and SQLite refuses a new binding on one that
    // has been stepped and not reset. Resetting before use, not after, also covers a previous call
    // that returned early with an error.
    wrapped_key_.reset();
    wrapped_key_.bind_text(1, id);
    auto key_row = wrapped_key_.step();
    if (!key_row) return tl::unexpected(key_row.error());
    std::optional<Key32> key;
    if (*key_row) key = content_key(*keys_, vault_id_, id, wrapped_key_.blob(0));
    std::vector<FieldRow> fields;
    // Without the key no field could be opened, so the rows are not even read.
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
    return Entry(entry_from_rows(*keys_, vault_id_, std::move(**summary), key, fields, attachments, folder_name,
                                 tag_name));
}

VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys) {
    auto meta = Statement::prepare(db, "SELECT id FROM vault_meta LIMIT 1");
    if (!meta) return tl::unexpected(meta.error());
    auto meta_row = meta->step();
    if (!meta_row) return tl::unexpected(meta_row.error());
    // Nothing can be opened without the vault id, as it is part of the associated data, so an
    // absent row is an error and not an empty index.
    if (!*meta_row) return tl::unexpected(errors::from_database_text("no vault_meta row"));
    const std::string vault_id = meta->text(0);

    const Key32& metadata_key = keys.domain(vault::Domain::RecordMetadata);
    auto folders = names(db, "SELECT id, name_enc FROM folders WHERE vault_id = ?1", "folder", metadata_key, vault_id);
    if (!folders) return tl::unexpected(folders.error());
    auto tags = names(db, "SELECT id, name_enc FROM tags WHERE vault_id = ?1", "tag", metadata_key, vault_id);
    if (!tags) return tl::unexpected(tags.error());

    // These ids fix the order of the result: `of_id`, `made` and `skip` below are all indexed by
    // position in this list.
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

    // Every other row in one read per table, grouped by record here: a few statements for the whole
    // vault instead of several per record. Each read keeps the row order the per-record statements of
    // EntryComposer give, so both make the same entries.
    struct Rows {
        SummaryRow summary;
        Bytes wrapped_key;
        std::vector<FieldRow> fields;
        std::vector<AttachmentRow> attachments;
    };
    std::vector<Rows> rows;
    // Holds indexes, not pointers, because `rows` still grows while it is filled and may move its
    // elements.
    std::unordered_map<std::string, std::size_t> slot;
    const auto rows_of = [&](const std::string& record_id) -> Rows* {
        auto it = slot.find(record_id);
        return it == slot.end() ? nullptr : &rows[it->second];
    };
    // Runs one statement to its end and hands each row to `each`. An empty `bind` stands for a
    // statement without a parameter.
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
    auto read = scan(
        "SELECT id, record_type, folder_id, title_enc, favourite, created_at, updated_at, archived_at, trashed_at, "
        "wrapped_content_key FROM records WHERE vault_id = ?1",
        vault_id, [&](const Statement& st) {
            Rows r;
            r.summary.record_type = st.text(1);
            r.summary.folder_id = st.opt_text(2);
            r.summary.title_enc = st.blob(3);
            r.summary.favourite = st.int64(4) != 0;
            r.summary.created_at = st.text(5);
            r.summary.updated_at = st.text(6);
            r.summary.archived = !st.is_null(7);
            r.summary.trashed = !st.is_null(8);
            r.wrapped_key = st.blob(9);
            // Taken before the push_back, so the size is the index the new row is about to get.
            slot.emplace(st.text(0), rows.size());
            rows.push_back(std::move(r));
        });
    if (!read) return tl::unexpected(read.error());
    // This read and the two after it are not limited to the vault. Rows whose record was not
    // collected above find no slot and are dropped.
    read = scan("SELECT record_id, tag_id FROM record_tags ORDER BY record_id, tag_id", {}, [&](const Statement& st) {
        if (Rows* r = rows_of(st.text(0))) r->summary.tag_ids.push_back(st.text(1));
    });
    if (!read) return tl::unexpected(read.error());
    read = scan(
        "SELECT record_id, id, field_type, label_enc, value_enc, is_sensitive, field_type = 'totp_secret' "
        "FROM record_fields ORDER BY record_id, sort_order, rowid",
        {}, [&](const Statement& st) {
            Rows* r = rows_of(st.text(0));
            if (!r) return;
            // Decided by the field type alone, so the flag is set without opening the secret and
            // even when the content key does not open.
            if (st.int64(6) != 0) r->summary.has_totp = true;
            r->fields.push_back(field_row(st, 1));
        });
    if (!read) return tl::unexpected(read.error());
    read = scan(
        "SELECT record_id, id, display_name_enc FROM attachments WHERE deleted_at IS NULL "
        "ORDER BY record_id, rowid",
        {}, [&](const Statement& st) {
            Rows* r = rows_of(st.text(0));
            if (!r) return;
            // Counts every attachment that is not deleted, including one whose name will not open
            // and so adds nothing to the text.
            ++r->summary.attachment_count;
            r->attachments.push_back({st.text(1), st.blob(2)});
        });
    if (!read) return tl::unexpected(read.error());

    // The returned function borrows the map, so `folders` and `tags` must live until the last
    // thread is done. Looking up in an unchanging map is fine from several threads at once.
    const auto lookup = [](const NameMap& map) {
        return [&map](std::string_view id) -> std::optional<std::string> {
            auto it = map.find(id);
            if (it == map.end()) return std::nullopt;
            return it->second;
        };
    };
    const NameLookup folder_name = lookup(*folders), tag_name = lookup(*tags);

    // Opening and composing is most of the remaining work and touches nothing shared but read-only
    // keys and names, so it runs over chunks of the rows on a few threads; results keep the id order.
    // The connection is only used above, from the calling thread.
    std::vector<Rows*> of_id(record_ids.size());
    // Pointers into `rows` are taken only now that it is complete; adding a row after this could
    // leave them dangling.
    for (std::size_t k = 0; k < record_ids.size(); ++k) of_id[k] = rows_of(record_ids[k]);
    // nothing: the record is gone since the id was read, or its title does not open (`skip`)
    std::vector<std::optional<Entry>> made(record_ids.size());
    // One char per record, not vector<bool>, which packs its flags into shared words: two threads
    // setting neighbouring flags would then race.
    std::vector<char> skip(record_ids.size(), 0);
    // Each call writes only to the slots from `begin` to `end - 1` and moves out of those rows
    // alone, so calls on separate ranges need no lock.
    const auto make = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            Rows* r = of_id[k];
            if (!r) continue;
            const std::string& id = record_ids[k];
            auto summary = summary_from_row(keys, vault_id, id, std::move(r->summary));
            // Costs this one record, not the build: it is counted and the loop goes on.
            if (!summary) {
                skip[k] = 1;
                continue;
            }
            const std::optional<Key32> key = content_key(keys, vault_id, id, r->wrapped_key);
            made[k] = entry_from_rows(keys, vault_id, std::move(*summary), key, r->fields, r->attachments,
                                      folder_name, tag_name);
        }
    };
    constexpr std::size_t kPerThreadAtLeast = 512, kMaxThreads = 4;
    const std::size_t n = record_ids.size();
    // One thread per 512 full records, within the cores and the limit of 4: 2000 records on 8
    // cores give min(8, 3) = 3 threads. Below 1024 records, or when the core count is reported as
    // 0, the clamp leaves 1 and no helper starts.
    const std::size_t threads =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), n / kPerThreadAtLeast), 1,
                                kMaxThreads);
    {
        std::vector<std::jthread> helpers;
        // Rounded up so that the chunks cover all records: 2000 over 3 threads gives 667, hence 0
        // to 666 here and 667 to 1333 and 1334 to 1999 on the helpers. The min below cuts the last
        // end from 2001 to 2000.
        const std::size_t chunk = (n + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(n, t * chunk), end = std::min(n, begin + chunk);
            try {
                helpers.emplace_back(make, begin, end);
            } catch (const std::system_error&) {
                make(begin, end);  // no thread to be had: this one does the chunk
            }
        }
        // The calling thread does the first chunk itself, after the helpers have started, so it
        // works alongside them. With one thread this chunk is everything.
        make(0, std::min(n, chunk));
    }  // joins the helpers

    IndexDocs out;
    out.docs.reserve(n);
    // Runs after the join, so all slots are final. A record that vanished between the reads has
    // neither a flag nor an entry and is passed over without being counted.
    for (std::size_t k = 0; k < n; ++k) {
        if (skip[k]) ++out.skipped;
        if (made[k]) out.docs.push_back(std::move(*made[k]));
    }
    return out;
}

}  // namespace qf::records

namespace qf::search {

// Any error from index_docs is passed on and no index is made. Records with a title that does not
// open are not such an error; they only raise the skipped count.
VaultResult<SearchIndex> SearchIndex::build(database::Connection& db, const vault::VaultKeys& keys) {
    auto docs = records::index_docs(db, keys);
    if (!docs) return tl::unexpected(docs.error());
    SearchIndex index;
    // The summary is moved into the index while the text is lent as a view, which upsert
    // lower-cases for storing. `docs` stays alive throughout the loop, so the view holds.
    for (auto& [summary, text] : docs->docs) index.upsert(std::move(summary), text);
    for (std::size_t k = 0; k < docs->skipped; ++k) index.count_skipped();
    return index;
}

}  // namespace qf::search
