#include "src/records/index_build.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <filesystem>
#include <system_error>
#include <thread>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/records/views.hpp"
#include "src/vault/meta.hpp"

namespace qf::records {
namespace {

using database::Statement;
using NameMap = std::map<std::string, std::string, std::less<>>;
using Entry = IndexEntry;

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

std::optional<Key32> content_key(const vault::VaultKeys& keys, std::string_view vault_id, std::string_view record_id,
                                 ByteView wrapped) {
    auto key = open_content_key(keys, vault_id, record_id, wrapped);
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

EntryText::EntryText(search::RecordSummary summary) : summary_(std::move(summary)), text_(summary_.title) {}

void EntryText::add_field(std::string_view type, std::optional<std::string_view> label,
                          std::optional<std::string_view> value) {
    if (label) add_name(*label);
    if (!value) return;
    if (!value->empty()) {
        if (type == "username" && !username_) username_ = std::string(*value);
        if (type == "url" && !url_) url_ = std::string(*value);
    }
    add_name(*value);
}

void EntryText::add_name(std::string_view part) {
    text_.push_back(' ');
    text_.append(part);
}

void EntryText::add_groupings(const NameLookup& folder_name, const NameLookup& tag_name) {
    if (summary_.folderId) {
        if (auto name = folder_name(*summary_.folderId)) add_name(*name);
    }
    for (const std::string& tag : summary_.tagIds) {
        if (auto name = tag_name(tag)) add_name(*name);
    }
}

IndexEntry EntryText::finish() && {
    // The record view's rule, so the list and the detail agree: a user name before any URL.
    summary_.subtitle = username_ ? std::move(username_) : std::move(url_);
    return {std::move(summary_), std::move(text_)};
}

void add_attachment_names(EntryText& entry, const vault::VaultKeys& keys, std::string_view vault_id,
                          std::string_view record_id, std::span<const SealedNameRef> attachments) {
    for (const SealedNameRef& a : attachments) {
        if (auto name =
                aead::open_str(keys.domain(vault::Domain::Attachments), name_aad(vault_id, record_id, a.id), a.name))
            entry.add_name(name->view());
    }
}

IndexEntry entry_from_rows(const vault::VaultKeys& keys, std::string_view vault_id, search::RecordSummary summary,
                           const std::optional<Key32>& content_key, std::span<const SealedFieldRef> fields,
                           std::span<const SealedNameRef> attachments, const NameLookup& folder_name,
                           const NameLookup& tag_name) {
    const std::string id = summary.id;
    EntryText entry(std::move(summary));
    if (content_key) {
        for (const SealedFieldRef& f : fields) {
            std::optional<SecretString> label, value;
            if (f.label) label = open_field(*content_key, vault_id, id, f.id, FieldPart::Label, *f.label);
            // Sensitive values are never opened here.
            if (!f.sensitive) value = open_field(*content_key, vault_id, id, f.id, FieldPart::Value, f.value);
            entry.add_field(f.type, label ? std::optional<std::string_view>(label->view()) : std::nullopt,
                            value ? std::optional<std::string_view>(value->view()) : std::nullopt);
        }
    }
    entry.add_groupings(folder_name, tag_name);
    add_attachment_names(entry, keys, vault_id, id, attachments);
    return std::move(entry).finish();
}

EntryComposer::EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id, RecordReader reader) noexcept
    : keys_(&keys), vault_id_(vault_id), reader_(std::move(reader)) {}

VaultResult<EntryComposer> EntryComposer::prepare(database::Connection& db, const vault::VaultKeys& keys,
                                                  std::string_view vault_id) {
    auto reader = RecordReader::prepare(db, vault_id);
    if (!reader) return tl::unexpected(reader.error());
    return EntryComposer(keys, vault_id, std::move(*reader));
}

VaultResult<std::optional<IndexEntry>> EntryComposer::compose(std::string_view record_id,
                                                              const NameLookup& folder_name,
                                                              const NameLookup& tag_name) {
    auto stored = reader_.read(record_id);
    if (!stored) return tl::unexpected(stored.error());
    if (!*stored) return std::optional<IndexEntry>{};
    StoredRecord& r = **stored;
    auto summary = summary_from_row(*keys_, vault_id_, r.id, std::move(r.columns));
    if (!summary) return tl::unexpected(summary.error());
    const std::optional<Key32> key = content_key(*keys_, vault_id_, r.id, r.wrapped_key);
    return std::optional<IndexEntry>(entry_from_rows(*keys_, vault_id_, std::move(*summary), key, field_refs(r),
                                                     attachment_name_refs(r), folder_name, tag_name));
}

namespace {

constexpr std::size_t kPerThreadAtLeast = 512, kMaxThreads = 8;

std::size_t threads_for(std::size_t records) {
    return std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), records / kPerThreadAtLeast), 1, kMaxThreads);
}

// Runs part(t) for t in [0, parts): the first on this thread, the others on threads of their own
// (or on this one when no thread is to be had); returns when all are done.
template <class Part>
void run_parts(std::size_t parts, const Part& part) {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < parts; ++t) {
        try {
            helpers.emplace_back(part, t);
        } catch (const std::system_error&) {
            part(t);
        }
    }
    part(0);
}  // joins the helpers

// Makes the entries of one streamed part of the vault as its rows go by, opening every value
// straight from the row it was read in.
template <class Out, class Finish>
class PartComposer : public RecordVisitor {
public:
    PartComposer(const vault::VaultKeys& keys, std::string_view vault_id, const LinksById& links,
                 const NameLookup& folder_name, const NameLookup& tag_name, const Finish& finish)
        : keys_(keys), vault_id_(vault_id), links_(links), folder_name_(folder_name), tag_name_(tag_name),
          finish_(finish) {}

    void begin(std::string_view id, SummaryRow columns, ByteView wrapped_key) override {
        id_.assign(id);
        links_of_ = nullptr;
        if (auto it = links_.find(id); it != links_.end()) {
            links_of_ = &it->second;
            columns.tag_ids = it->second.tag_ids;
            columns.attachment_count = static_cast<std::uint32_t>(it->second.attachments.size());
        }
        bool damaged = false;
        search::RecordSummary summary = listed_summary(keys_, vault_id_, id_, std::move(columns), damaged);
        if (damaged) ++skipped;
        key_ = content_key(keys_, vault_id_, id_, wrapped_key);
        entry_.emplace(std::move(summary));
    }

    void field(const SealedFieldRef& f) override {
        if (f.type == "totp_secret") entry_->summary().hasTotp = true;
        if (!key_) return;
        std::optional<SecretString> label, value;
        if (f.label) label = open_field(*key_, vault_id_, id_, f.id, FieldPart::Label, *f.label);
        // Sensitive values are never opened here.
        if (!f.sensitive) value = open_field(*key_, vault_id_, id_, f.id, FieldPart::Value, f.value);
        entry_->add_field(f.type, label ? std::optional<std::string_view>(label->view()) : std::nullopt,
                          value ? std::optional<std::string_view>(value->view()) : std::nullopt);
    }

    void end() override {
        entry_->add_groupings(folder_name_, tag_name_);
        if (links_of_ != nullptr) {
            std::vector<SealedNameRef> names;
            names.reserve(links_of_->attachments.size());
            for (const auto& [id, name] : links_of_->attachments) names.push_back({id, name});
            add_attachment_names(*entry_, keys_, vault_id_, id_, names);
        }
        made.push_back(finish_(std::move(*entry_).finish()));
        entry_.reset();
    }

    std::vector<Out> made;
    std::size_t skipped = 0;

private:
    const vault::VaultKeys& keys_;
    std::string_view vault_id_;
    const LinksById& links_;
    const NameLookup &folder_name_, &tag_name_;
    const Finish& finish_;
    std::string id_;
    const RecordLinks* links_of_ = nullptr;
    std::optional<Key32> key_;
    std::optional<EntryText> entry_;
};

// The entries read on several connections at once, each streaming a rowid range of the records
// and opening values from SQLite's row memory (no copy of the vault in between). Nothing when this
// cannot be done: a connection held in memory, an open transaction (its writes would be missing on
// other connections), a small vault, or a reader that cannot be opened.
template <class Finish>
std::optional<VaultResult<std::pair<std::vector<std::vector<std::invoke_result_t<Finish, Entry>>>, std::size_t>>>
streamed_entries(
    database::Connection& db, const vault::VaultKeys& keys, const std::string& vault_id, const Finish& finish,
    const NameLookup& folder_name, const NameLookup& tag_name) {
    using Out = std::invoke_result_t<Finish, Entry>;
    using Result = VaultResult<std::pair<std::vector<std::vector<Out>>, std::size_t>>;
    const std::filesystem::path file = database::file_name(db);
    if (file.empty() || database::in_transaction(db)) return std::nullopt;
    auto count = count_records(db, vault_id);
    if (!count) return Result(tl::unexpected(count.error()));
    const std::size_t threads = threads_for(static_cast<std::size_t>(*count));
    if (threads < 2) return std::nullopt;
    auto range = record_rowid_range(db, vault_id);
    if (!range) return Result(tl::unexpected(range.error()));
    if (!*range) return std::nullopt;
    std::vector<database::Connection> readers;
    for (std::size_t t = 0; t < threads; ++t) {
        auto reader = database::open_reader(file);
        if (!reader) return std::nullopt;
        readers.push_back(std::move(*reader));
    }
    auto links = read_record_links(db);
    if (!links) return Result(tl::unexpected(links.error()));

    // Equal rowid ranges: rowids are dense unless many records were deleted, and a part that
    // turns out small only finishes early.
    // Plain variables rather than a structured binding: clang 14 cannot capture bindings.
    const std::int64_t low = (**range).first;
    const std::int64_t high = (**range).second;
    const std::int64_t span = (high - low) / static_cast<std::int64_t>(threads) + 1;
    std::vector<std::optional<PartComposer<Out, Finish>>> parts(threads);
    std::vector<std::optional<VaultError>> failed(threads);
    run_parts(threads, [&](std::size_t t) {
        const std::int64_t first = low + static_cast<std::int64_t>(t) * span;
        const std::int64_t last = t + 1 == threads ? high : first + span - 1;
        parts[t].emplace(keys, vault_id, *links, folder_name, tag_name, finish);
        parts[t]->made.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(last - first + 1, 0, *count)));
        if (auto r = stream_records(readers[t], vault_id, first, last, *parts[t]); !r) failed[t] = r.error();
    });
    for (const auto& f : failed) {
        if (f) return Result(tl::unexpected(*f));
    }
    std::pair<std::vector<std::vector<Out>>, std::size_t> out{{}, 0};
    for (auto& p : parts) {
        out.second += p->skipped;
        out.first.push_back(std::move(p->made));
    }
    return Result(std::move(out));
}

// Every record's entry, each passed through `finish` (on the thread that made it), in the order
// the records were read; records whose title does not open are listed as unreadable and counted.
template <class Finish>
VaultResult<std::pair<std::vector<std::vector<std::invoke_result_t<Finish, Entry>>>, std::size_t>> all_entries(
    database::Connection& db, const vault::VaultKeys& keys, const Finish& finish, VaultScan* prefetched) {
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
    const auto lookup = [](const NameMap& map) {
        return [&map](std::string_view id) -> std::optional<std::string> {
            auto it = map.find(id);
            if (it == map.end()) return std::nullopt;
            return it->second;
        };
    };
    const NameLookup folder_name = lookup(*folders), tag_name = lookup(*tags);

    const bool usable_prefetch = prefetched != nullptr && scan_vault_id(*prefetched) == vault_id;
    if (!usable_prefetch) {
        if (auto streamed = streamed_entries(db, keys, vault_id, finish, folder_name, tag_name))
            return std::move(*streamed);
    }
    ScanPtr read;
    VaultScan* rows = prefetched;
    if (!usable_prefetch) {
        auto fresh = scan_vault(db, vault_id);
        if (!fresh) return tl::unexpected(fresh.error());
        read = std::move(*fresh);
        rows = read.get();
    }

    // Opening and composing is most of the remaining work and touches nothing shared but read-only
    // rows, keys and names, so it runs over chunks of the records on a few threads; results keep
    // the records' order. The connection is only used above, from the calling thread.
    const std::span<ScannedRecord> records = scanned_records(*rows);
    const std::size_t n = records.size();
    std::vector<std::optional<Out>> made(n);
    std::vector<char> skip(n, 0);
    const auto make = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            ScannedRecord& r = records[k];
            // A title that does not open is listed as unreadable (and counted), not left out.
            bool damaged = false;
            search::RecordSummary summary = listed_summary(keys, vault_id, r.id, std::move(r.columns), damaged);
            skip[k] = damaged ? 1 : 0;
            const std::optional<Key32> key = content_key(keys, vault_id, r.id, r.wrapped_key);
            made[k] = finish(entry_from_rows(keys, vault_id, std::move(summary), key, r.fields, r.attachments,
                                             folder_name, tag_name));
        }
    };
    const std::size_t threads = threads_for(n);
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

    std::pair<std::vector<std::vector<Out>>, std::size_t> out{{{}}, 0};
    out.first.front().reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (skip[k]) ++out.second;
        if (made[k]) out.first.front().push_back(std::move(*made[k]));
    }
    return out;
}

}  // namespace

VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys) {
    auto all = all_entries(db, keys, [](Entry e) { return e; }, nullptr);
    if (!all) return tl::unexpected(all.error());
    IndexDocs out{{}, all->second};
    for (auto& part : all->first) {
        for (Entry& e : part) out.docs.push_back(std::move(e));
    }
    return out;
}

VaultResult<PrefetchedRows> read_index_rows(database::Connection& db, std::string_view vault_id) {
    return scan_vault(db, vault_id);
}

VaultResult<search::SearchIndex> build_index(database::Connection& db, const vault::VaultKeys& keys,
                                             PrefetchedRows rows) {
    // The entries are made ready (lower-cased) on the threads that compose them.
    auto all = all_entries(
        db, keys, [](Entry e) { return search::SearchIndex::prepare(std::move(e.first), e.second); }, rows.get());
    if (!all) return tl::unexpected(all.error());
    return search::SearchIndex::from_parts(std::move(all->first), all->second);
}

}  // namespace qf::records

namespace qf::search {

SearchIndex SearchIndex::from_entries(std::vector<Prepared> entries, std::size_t skipped) {
    SearchIndex index;
    index.docs_.reserve(entries.size());
    index.rows_.reserve(entries.size());
    index.positions_.reserve(entries.size());
    for (Prepared& entry : entries) index.store(std::move(entry));
    index.skipped_ = skipped;
    return index;
}

SearchIndex SearchIndex::from_parts(std::vector<std::vector<Prepared>> parts, std::size_t skipped) {
    SearchIndex index;
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    index.docs_.reserve(n);
    index.rows_.reserve(n);
    index.positions_.reserve(n);
    for (auto& part : parts) {
        for (Prepared& entry : part) index.store(std::move(entry));
        std::vector<Prepared>().swap(part);
    }
    index.skipped_ = skipped;
    return index;
}

}  // namespace qf::search
