#include "src/records/index_build.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/parallel.hpp"

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/records/arena.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/records/record_views.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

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

EntryComposer::EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id,
                             std::unique_ptr<RecordReader> reader) noexcept
    : keys_(&keys), vault_id_(vault_id), reader_(std::move(reader)) {}
EntryComposer::EntryComposer(EntryComposer&&) noexcept = default;
EntryComposer& EntryComposer::operator=(EntryComposer&&) noexcept = default;
EntryComposer::~EntryComposer() = default;

VaultResult<EntryComposer> EntryComposer::prepare(database::Connection& db, const vault::VaultKeys& keys,
                                                  std::string_view vault_id) {
    auto reader = RecordReader::prepare(db, vault_id);
    if (!reader) return tl::unexpected(reader.error());
    return EntryComposer(keys, vault_id, std::make_unique<RecordReader>(std::move(*reader)));
}

VaultResult<std::optional<IndexEntry>> EntryComposer::compose(std::string_view record_id,
                                                              const NameLookup& folder_name,
                                                              const NameLookup& tag_name) {
    auto stored = reader_->read(record_id);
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
    return parallel::parts_for(records, kPerThreadAtLeast, kMaxThreads);
}

using parallel::run_parts;

// The entry of one record of a whole-vault read, passed through `finish`. A title that does not
// open is listed as unreadable and counted in `skipped`, not left out.
template <class Finish>
auto entry_of_scanned(const vault::VaultKeys& keys, std::string_view vault_id, ScannedRecord& r,
                      const NameLookup& folder_name, const NameLookup& tag_name, const Finish& finish,
                      std::size_t& skipped) {
    bool damaged = false;
    search::RecordSummary summary = listed_summary(keys, vault_id, r.id, std::move(r.columns), damaged);
    if (damaged) ++skipped;
    const std::optional<Key32> key = content_key(keys, vault_id, r.id, r.wrapped_key);
    return finish(entry_from_rows(keys, vault_id, std::move(summary), key, r.fields, r.attachments, folder_name,
                                  tag_name));
}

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

    bool end() override {
        entry_->add_groupings(folder_name_, tag_name_);
        if (links_of_ != nullptr) {
            std::vector<SealedNameRef> names;
            names.reserve(links_of_->attachments.size());
            for (const auto& [id, name] : links_of_->attachments) names.push_back({id, name});
            add_attachment_names(*entry_, keys_, vault_id_, id_, names);
        }
        made.push_back(finish_(std::move(*entry_).finish()));
        entry_.reset();
        return true;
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

// Equal rowid ranges over [low, high]: rowids are dense unless many records were deleted, and a
// part that turns out small only finishes early.
std::pair<std::int64_t, std::int64_t> rowid_part(std::int64_t low, std::int64_t high, std::size_t parts,
                                                 std::size_t t) {
    const std::int64_t span = (high - low) / static_cast<std::int64_t>(parts) + 1;
    const std::int64_t first = low + static_cast<std::int64_t>(t) * span;
    return {first, t + 1 == parts ? high : first + span - 1};
}

}  // namespace

// A rowid range of the vault read ahead: its records up to `resume` (all of them when there is
// none), with their fields and attachment names, borrowed from `arena` and the links.
struct PrefetchPart {
    std::int64_t first = 0, last = 0;
    std::optional<std::int64_t> resume;
    MappedVector<ScannedRecord> records;
    MappedVector<SealedFieldRef> fields;
    MappedVector<SealedNameRef> attachments;
    Arena arena;
};

struct IndexPrefetch {
    std::string vault_id;
    std::int64_t data_version = 0;  // of the connection the rows were read for
    ScanPtr scan;                   // a vault of moderate size: its whole tables, read on that connection
    // A larger one, in parts:
    std::vector<database::Connection> readers;  // one per part, each in its read transaction
    LinksById links;
    std::vector<PrefetchPart> parts;
    std::optional<std::pair<std::uint32_t, ExpiredTrash>> expired;  // by retention days
};

void IndexPrefetchDeleter::operator()(IndexPrefetch* rows) const noexcept { delete rows; }

namespace {

// Keeps the streamed rows of one part as they go by, until it holds about `budget` bytes. Sensitive
// values are not kept: the index never opens them.
class PartReader final : public RecordVisitor {
public:
    PartReader(PrefetchPart& part, const LinksById& links, std::size_t budget)
        : part_(part), links_(links), budget_(budget) {}

    void begin(std::string_view id, SummaryRow columns, ByteView wrapped_key) override {
        Spans spans{part_.fields.size(), 0, part_.attachments.size(), 0};
        if (auto it = links_.find(id); it != links_.end()) {
            columns.tag_ids = it->second.tag_ids;
            columns.attachment_count = static_cast<std::uint32_t>(it->second.attachments.size());
            for (const auto& [attachment, name] : it->second.attachments) part_.attachments.push_back({attachment, name});
        }
        spans.attachments_end = part_.attachments.size();
        held_ += sizeof(ScannedRecord) + sizeof(Spans) + id.size() + columns.title_enc.size() +
                 columns.created_at.size() + columns.updated_at.size();
        ScannedRecord r;
        r.id.assign(id);
        r.columns = std::move(columns);
        r.wrapped_key = part_.arena.put(wrapped_key);
        part_.records.push_back(std::move(r));
        spans_.push_back(spans);
    }

    void field(const SealedFieldRef& f) override {
        if (f.type == "totp_secret") part_.records.back().columns.has_totp = true;
        SealedFieldRef kept{.id = part_.arena.put(f.id),
                            .type = part_.arena.put(f.type),
                            .label = std::nullopt,
                            .value = f.sensitive ? ByteView() : part_.arena.put(f.value),
                            .sensitive = f.sensitive};
        if (f.label) kept.label = part_.arena.put(*f.label);
        part_.fields.push_back(kept);
        held_ += sizeof(SealedFieldRef);
    }

    bool end() override {
        spans_.back().fields_end = part_.fields.size();
        return part_.arena.held() + held_ < budget_;
    }

    // Points each record at its rows, once they no longer move.
    void finish() {
        const std::span<const SealedFieldRef> fields(part_.fields);
        const std::span<const SealedNameRef> attachments(part_.attachments);
        for (std::size_t k = 0; k < spans_.size(); ++k) {
            const Spans& s = spans_[k];
            part_.records[k].fields = fields.subspan(s.fields_begin, s.fields_end - s.fields_begin);
            part_.records[k].attachments =
                attachments.subspan(s.attachments_begin, s.attachments_end - s.attachments_begin);
        }
    }

private:
    struct Spans {
        std::size_t fields_begin, fields_end, attachments_begin, attachments_end;
    };
    PrefetchPart& part_;
    const LinksById& links_;
    std::size_t budget_;
    std::size_t held_ = 0;
    MappedVector<Spans> spans_;
};

template <class Out>
using Entries = VaultResult<std::pair<std::vector<std::vector<Out>>, std::size_t>>;

// The entries of a vault read ahead: the rows kept are opened in chunks on several threads, and the
// rest of each part is streamed on its own connection (still in the read transaction it was
// read ahead in) and opened as it goes by.
template <class Finish>
Entries<std::invoke_result_t<Finish, Entry>> entries_read_ahead(IndexPrefetch& ahead, const vault::VaultKeys& keys,
                                                                const Finish& finish, const NameLookup& folder_name,
                                                                const NameLookup& tag_name) {
    using Out = std::invoke_result_t<Finish, Entry>;
    struct Task {
        std::size_t part;
        std::size_t begin = 0, end = 0;  // records kept, or
        bool rest = false;               // the part's rows past those kept
    };
    // The records kept, by part (the whole scan is one).
    std::vector<std::span<ScannedRecord>> records;
    if (ahead.scan) records.push_back(scanned_records(*ahead.scan));
    for (PrefetchPart& p : ahead.parts) records.push_back(p.records);
    std::size_t kept = 0;
    for (const auto& r : records) kept += r.size();
    const std::size_t chunk = std::max<std::size_t>(1, (kept + threads_for(kept) - 1) / threads_for(kept));
    std::vector<Task> tasks;
    for (std::size_t t = 0; t < records.size(); ++t) {
        const std::size_t n = records[t].size();
        for (std::size_t b = 0; b < n; b += chunk) tasks.push_back({t, b, std::min(n, b + chunk)});
    }
    for (std::size_t t = 0; t < ahead.parts.size(); ++t) {
        if (ahead.parts[t].resume) tasks.push_back({.part = t, .rest = true});
    }
    if (tasks.empty()) return Entries<Out>({{}, 0});
    std::vector<std::vector<Out>> made(tasks.size());
    std::vector<std::size_t> skipped(tasks.size(), 0);
    std::vector<std::optional<VaultError>> failed(tasks.size());
    run_parts(tasks.size(), [&](std::size_t k) {
        const Task& task = tasks[k];
        if (!task.rest) {
            made[k].reserve(task.end - task.begin);
            for (std::size_t r = task.begin; r < task.end; ++r)
                made[k].push_back(entry_of_scanned(keys, ahead.vault_id, records[task.part][r], folder_name, tag_name,
                                                   finish, skipped[k]));
            return;
        }
        PrefetchPart& part = ahead.parts[task.part];
        PartComposer<Out, Finish> rest(keys, ahead.vault_id, ahead.links, folder_name, tag_name, finish);
        auto r = stream_records(ahead.readers[task.part], ahead.vault_id, *part.resume, part.last, rest);
        if (!r) failed[k] = r.error();
        made[k] = std::move(rest.made);
        skipped[k] = rest.skipped;
    });
    for (const auto& f : failed) {
        if (f) return tl::unexpected(*f);
    }
    std::pair<std::vector<std::vector<Out>>, std::size_t> out{std::move(made), 0};
    for (std::size_t s : skipped) out.second += s;
    return out;
}

// The entries read on several connections at once, each streaming a rowid range of the records
// and opening values from SQLite's row memory (no copy of the vault in between). Nothing when this
// cannot be done: a connection held in memory, an open transaction (its writes would be missing on
// other connections), a small vault, or a reader that cannot be opened.
template <class Finish>
std::optional<Entries<std::invoke_result_t<Finish, Entry>>> streamed_entries(
    database::Connection& db, const vault::VaultKeys& keys, const std::string& vault_id, const Finish& finish,
    const NameLookup& folder_name, const NameLookup& tag_name) {
    using Out = std::invoke_result_t<Finish, Entry>;
    using Result = Entries<Out>;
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

    // Plain variables rather than a structured binding: clang 14 cannot capture bindings.
    const std::int64_t low = (**range).first;
    const std::int64_t high = (**range).second;
    std::vector<std::optional<PartComposer<Out, Finish>>> parts(threads);
    std::vector<std::optional<VaultError>> failed(threads);
    run_parts(threads, [&](std::size_t t) {
        const auto [first, last] = rowid_part(low, high, threads, t);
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
// Rows read ahead are used when they were read for this vault and no other connection has written
// since.
template <class Finish>
Entries<std::invoke_result_t<Finish, Entry>> all_entries(database::Connection& db, const vault::VaultKeys& keys,
                                                         const Finish& finish, IndexPrefetch* ahead) {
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

    if (ahead != nullptr && ahead->vault_id == vault_id) {
        auto version = database::data_version(db);
        if (!version) return tl::unexpected(version.error());
        if (*version == ahead->data_version) return entries_read_ahead(*ahead, keys, finish, folder_name, tag_name);
    }
    if (auto streamed = streamed_entries(db, keys, vault_id, finish, folder_name, tag_name))
        return std::move(*streamed);
    auto read = scan_vault(db, vault_id);
    if (!read) return tl::unexpected(read.error());

    // Opening and composing is most of the remaining work and touches nothing shared but read-only
    // rows, keys and names, so it runs over chunks of the records on a few threads; results keep
    // the records' order. The connection is only used above, from the calling thread.
    const std::span<ScannedRecord> records = scanned_records(**read);
    const std::size_t n = records.size();
    std::vector<std::optional<Out>> made(n);
    std::vector<std::size_t> skip(n, 0);
    const auto make = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            made[k] = entry_of_scanned(keys, vault_id, records[k], folder_name, tag_name, finish, skip[k]);
    };
    const std::size_t threads = threads_for(n);
    const std::size_t chunk = (n + threads - 1) / threads;
    run_parts(threads, [&](std::size_t t) {
        const std::size_t begin = std::min(n, t * chunk);
        make(begin, std::min(n, begin + chunk));
    });

    std::pair<std::vector<std::vector<Out>>, std::size_t> out{{{}}, 0};
    out.first.front().reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.second += skip[k];
        if (made[k]) out.first.front().push_back(std::move(*made[k]));
    }
    return out;
}

// How many parts a vault is read ahead in: about half the cores, as the key derivation's lanes
// take the others while the rows are read.
std::size_t prefetch_parts(std::size_t records) {
    const std::size_t half = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
    return std::clamp<std::size_t>(std::min(half, records / kPerThreadAtLeast), 1, 4);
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

VaultResult<PrefetchedRows> read_index_rows(database::Connection& db, std::string_view vault_id,
                                            ReadAheadLimits limits) {
    const std::filesystem::path file = database::file_name(db);
    if (file.empty() || database::in_transaction(db)) return PrefetchedRows();
    PrefetchedRows ahead(new IndexPrefetch);
    ahead->vault_id = std::string(vault_id);
    // Before any reader's snapshot: a write by another connection after this is seen at the build.
    auto version = database::data_version(db);
    if (!version) return tl::unexpected(version.error());
    ahead->data_version = *version;
    auto counted = count_records(db, vault_id);
    if (!counted) return tl::unexpected(counted.error());
    if (*counted == 0) return PrefetchedRows();
    if (*counted <= limits.scan_records_up_to) {
        auto scan = scan_vault(db, vault_id);
        if (!scan) return tl::unexpected(scan.error());
        ahead->scan = std::move(*scan);
        return ahead;
    }
    if (limits.budget == 0) return PrefetchedRows();
    const auto open_reader = [&]() -> VaultResult<void> {
        auto reader = database::open_reader(file);
        if (!reader) return tl::unexpected(reader.error());
        if (auto r = database::begin_read(*reader); !r) return tl::unexpected(r.error());
        ahead->readers.push_back(std::move(*reader));
        return {};
    };
    if (auto r = open_reader(); !r) return tl::unexpected(r.error());
    database::Connection& first = ahead->readers.front();
    auto count = count_records(first, vault_id);
    if (!count) return tl::unexpected(count.error());
    auto range = record_rowid_range(first, vault_id);
    if (!range) return tl::unexpected(range.error());
    if (!*range) return PrefetchedRows();
    auto links = read_record_links(first);
    if (!links) return tl::unexpected(links.error());
    ahead->links = std::move(*links);

    const std::size_t parts = prefetch_parts(static_cast<std::size_t>(*count));
    while (ahead->readers.size() < parts) {
        if (auto r = open_reader(); !r) return tl::unexpected(r.error());
    }
    ahead->parts = std::vector<PrefetchPart>(parts);
    std::vector<std::optional<VaultError>> failed(parts);
    const std::int64_t low = (**range).first, high = (**range).second;
    run_parts(parts, [&](std::size_t t) {
        PrefetchPart& part = ahead->parts[t];
        std::tie(part.first, part.last) = rowid_part(low, high, parts, t);
        part.records.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(part.last - part.first + 1, 0, *count)));
        PartReader reader(part, ahead->links, limits.budget / parts);
        auto read = stream_records(ahead->readers[t], vault_id, part.first, part.last, reader);
        if (!read) {
            failed[t] = read.error();
            return;
        }
        part.resume = *read;
        reader.finish();
    });
    for (const auto& f : failed) {
        if (f) return tl::unexpected(*f);
    }
    return ahead;
}

VaultResult<void> read_ahead_expired_trash(database::Connection& db, IndexPrefetch& rows,
                                           std::uint32_t retention_days) {
    auto expired = expired_trash(db, rows.vault_id, retention_days);
    if (!expired) return tl::unexpected(expired.error());
    rows.expired.emplace(retention_days, std::move(*expired));
    return {};
}

VaultResult<std::optional<ExpiredTrash>> expired_trash_read_ahead(database::Connection& db, IndexPrefetch* rows,
                                                                  std::uint32_t retention_days) {
    if (rows == nullptr || !rows->expired || rows->expired->first != retention_days) return std::optional<ExpiredTrash>();
    auto version = database::data_version(db);
    if (!version) return tl::unexpected(version.error());
    if (*version != rows->data_version) return std::optional<ExpiredTrash>();
    return std::optional<ExpiredTrash>(rows->expired->second);
}

VaultResult<search::SearchIndex> build_index(database::Connection& db, const vault::VaultKeys& keys,
                                             PrefetchedRows rows) {
    // The entries are made ready (lower-cased) on the threads that compose them.
    auto all = all_entries(
        db, keys, [](Entry e) { return search::SearchIndex::prepare(std::move(e.first), e.second); }, rows.get());
    if (!all) return tl::unexpected(all.error());
    // The rows read ahead (their connections, their memory) are let go on another thread while the
    // entries are stored.
    std::jthread release;
    if (rows) {
        try {
            release = std::jthread([held = std::move(rows)]() mutable { held.reset(); });
        } catch (const std::system_error&) {
            // no thread to be had: they go when this returns
        }
    }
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
