// Import preview (read, parse, mark duplicates; nothing written) and commit (write the rows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::import_export {
namespace {

constexpr std::size_t max_warnings = 20;
// Rows written together by one call of the records' batch writer.
constexpr std::size_t import_batch_rows = 2048;
// About what 10,000 rows change.
constexpr std::int64_t import_cache_kib = 64 * 1024;

std::atomic<std::uint64_t> next_sequence{1};

// The file, opened before anything is checked and checked on its descriptor: a regular file, not
// a symbolic link, at most 50 MiB (also while it is read, should it grow).
VaultResult<SecretBytes> read_import_file(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened) return tl::unexpected(opened.error());
    const files::Fd& fd = opened->fd;
    const auto too_large = [] { return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "file exceeds 50 MB")); };
    if (opened->size > max_import_bytes) return too_large();
    SecretBytes out;
    out.resize(static_cast<std::size_t>(opened->size));
    std::size_t have = 0;
    std::array<std::uint8_t, 1> probe{};
    for (;;) {
        if (have == out.size()) {
            // The size may have grown since fstat: look for one more byte.
            const ssize_t n = ::read(fd.get(), probe.data(), 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return tl::unexpected(errors::from_errno(errno));
            if (n == 0) break;
            if (out.size() + 1 > max_import_bytes) return too_large();
            out.resize(std::min<std::size_t>(out.size() * 2 + 4096, max_import_bytes));
            out[have++] = probe[0];
            continue;
        }
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errors::from_errno(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    secure_wipe(probe.data(), probe.size());
    return out;
}

const records::FieldDraft* first_field(const records::RecordDraft& d, std::string_view type) {
    for (const records::FieldDraft& f : d.fields) {
        if (f.fieldType == type) return &f;
    }
    return nullptr;
}

// The folders of one commit: each path made once, under the commit's folder when it names one,
// and an existing folder of the same name and parent used rather than a second one made.
class FolderPlaces {
  public:
    FolderPlaces(vault::UnlockedVault& vault, std::optional<std::string> base)
        : vault_(vault), base_(std::move(base)) {}

    // The folder a row with this path goes into. A name the records refuse (too long) ends the
    // path there: the row goes into the folder above it.
    VaultResult<std::optional<std::string>> place(const std::vector<std::string>& path) {
        std::optional<std::string> parent = base_;
        if (path.empty()) return parent;
        if (!known_) {
            auto listed = records::list_folders(vault_);
            if (!listed) return tl::unexpected(listed.error());
            known_.emplace();
            for (FolderView& f : *listed) known_->emplace(key(f.parentFolderId, f.name), std::move(f.id));
        }
        for (const std::string& name : path) {
            auto [it, added] = known_->try_emplace(key(parent, name));
            if (added) {
                auto made = records::create_folder(vault_, name, parent, std::nullopt);
                if (!made) {
                    known_->erase(it);
                    if (made.error().code() == ErrorCode::InvalidInput) return parent;
                    return tl::unexpected(made.error());
                }
                it->second = std::move(made->id);
            }
            parent = it->second;
        }
        return parent;
    }

  private:
    static std::string key(const std::optional<std::string>& parent, std::string_view name) {
        std::string k = parent.value_or("");
        k.push_back('\0');
        k.append(name);
        return k;
    }

    vault::UnlockedVault& vault_;
    std::optional<std::string> base_;
    std::optional<std::unordered_map<std::string, std::string>> known_;
};

// The tags of one commit, by name: one the vault has already is used, any other made once. A name
// the records refuse is left off the row.
class TagPlaces {
  public:
    explicit TagPlaces(vault::UnlockedVault& vault) : vault_(vault) {}

    VaultResult<std::vector<std::string>> ids(const std::vector<std::string>& names) {
        std::vector<std::string> out;
        if (names.empty()) return out;
        if (!known_) {
            auto listed = records::list_tags(vault_);
            if (!listed) return tl::unexpected(listed.error());
            known_.emplace();
            for (TagView& t : *listed) known_->emplace(std::move(t.name), std::move(t.id));
        }
        for (const std::string& name : names) {
            const std::string trimmed(unicode::trim(name));
            auto it = known_->find(trimmed);
            if (it == known_->end()) {
                auto made = records::create_tag(vault_, trimmed);
                if (!made) {
                    if (made.error().code() == ErrorCode::InvalidInput) continue;
                    return tl::unexpected(made.error());
                }
                it = known_->emplace(trimmed, std::move(made->id)).first;
            }
            if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
        }
        return out;
    }

  private:
    vault::UnlockedVault& vault_;
    std::optional<std::unordered_map<std::string, std::string>> known_;
};

// What a created record keeps of the times the other program recorded: none after now, and a
// creation no later than the last change.
records::CreationOptions creation_options(const RowProperties& props, const std::string& now) {
    records::CreationOptions options;
    options.event = records::CreationEvent::Unaudited;
    options.archived = props.archived;
    options.trashed = props.trashed;
    if (props.updatedAt && *props.updatedAt <= now) options.updatedAt = props.updatedAt;
    if (props.createdAt && *props.createdAt <= options.updatedAt.value_or(now)) options.createdAt = props.createdAt;
    return options;
}

// Whether a row failed for what it holds (the records' limits, a record to replace that has gone),
// which leaves the rest of the import to go on; any other failure ends it.
bool row_fault(const VaultError& e) noexcept {
    return e.code() == ErrorCode::InvalidInput || e.code() == ErrorCode::RecordNotFound;
}

}  // namespace

VaultResult<DedupeAction> parse_dedupe_action(std::string_view text) {
    if (text == "skip") return DedupeAction::Skip;
    if (text == "import") return DedupeAction::Import;
    if (text == "replace") return DedupeAction::Replace;
    return tl::unexpected(VaultError::invalid_input("unknown dedupe action: " + std::string(text)));
}

std::string duplicate_key(std::string_view title, std::optional<std::string_view> second) {
    std::string key = unicode::to_lower(unicode::trim(title));
    key.push_back('|');
    if (second) key += unicode::to_lower(unicode::trim(*second));
    return key;
}

VaultResult<std::pair<ImportPreview, PendingImport>> preview(vault::UnlockedVault& vault, std::string_view format,
                                                             const std::string& path) {
    auto content = read_import_file(path);
    if (!content) return tl::unexpected(content.error());

    search::ListFilter all;
    all.scope = "all";
    std::unordered_map<std::string, std::string> existing;
    for (const search::RecordSummary* s : records::indexed_summaries(vault, all)) {
        std::optional<std::string_view> subtitle;
        if (s->subtitle) subtitle = *s->subtitle;
        existing[duplicate_key(s->title, subtitle)] = s->id;
    }

    ImportPreview out;
    PendingImport pending;
    out.token = uuid::new_v4_string();
    out.format = std::string(format);
    // Each row is looked at as it is read and let go: the commit reads it again.
    auto read = read_rows(format, ByteView(content->data(), content->size()),
                          [&](records::RecordDraft&& d, RowProperties&&) -> VaultResult<void> {
                              ImportPreviewRow row;
                              row.index = static_cast<std::uint32_t>(out.rows.size());
                              row.recordType = std::move(d.recordType);
                              if (const auto* f = first_field(d, "username")) row.username = std::string(f->value.view());
                              if (const auto* f = first_field(d, "url")) row.url = std::string(f->value.view());
                              const auto* password = first_field(d, "password");
                              row.hasPassword = password != nullptr && !password->value.empty();
                              row.hasTotp = first_field(d, "totp_secret") != nullptr;
                              // Keyed as the record it would become is keyed, so that importing a
                              // file twice finds every row, those without a user name too.
                              const std::optional<std::string> subtitle = records::draft_subtitle(d);
                              if (auto it = existing.find(duplicate_key(d.title, subtitle)); it != existing.end()) {
                                  row.duplicateOf = it->second;
                                  pending.duplicates.emplace(row.index, it->second);
                              }
                              row.title = std::move(d.title);
                              out.rows.push_back(std::move(row));
                              return {};
                          });
    if (!read) return tl::unexpected(read.error());
    out.warnings = std::move(read->warnings);
    if (out.rows.empty()) out.warnings.insert(out.warnings.begin(), "No importable rows were found in this file.");

    pending.format = out.format;
    pending.content = std::move(*content);
    pending.warnings = out.warnings;
    pending.createdAt = clock::now_unix();
    pending.sequence = next_sequence.fetch_add(1);
    return std::make_pair(std::move(out), std::move(pending));
}

VaultResult<ImportResult> import_commit(vault::UnlockedVault& vault, PendingImport pending, DedupeAction action,
                                        const std::optional<std::string>& folder_id) {
    ImportResult result;
    std::optional<std::string> folder;
    if (folder_id && !folder_id->empty()) folder = *folder_id;
    auto fail = [&](std::size_t i, const VaultError& e) {
        ++result.failed;
        if (result.warnings.size() < max_warnings)
            result.warnings.push_back("row " + std::to_string(i + 1) + ": " + std::string(e.code_str()));
    };

    // One transaction for the whole import, its folders and its event: a commit cut short (a
    // failure, the process killed) leaves nothing of it. A row the records refuse is found before
    // anything of it is written, and the others go on.
    // Room in the page cache for what a large import changes: it is written to the log once, at
    // the commit, instead of in part before it, read back and written again.
    const auto cache = database::WiderCache::widen(vault.conn, import_cache_kib);
    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    const auto abandon = [&](const VaultError& e) -> VaultResult<ImportResult> {
        tx->rollback();
        // The index took in every row as it was written: it forgets them again.
        (void)records::rebuild_index(vault);
        return tl::unexpected(e);
    };
    FolderPlaces places(vault, folder);
    TagPlaces tags(vault);
    const std::string now = clock::now_rfc3339();
    // The new records are written a batch at a time, each batch sealed on a few threads while one
    // writes them; a batch's drafts stay where they are until it is written.
    std::vector<records::RecordDraft> batch;
    std::vector<records::NewRecord> created;
    batch.reserve(import_batch_rows);
    created.reserve(import_batch_rows);
    const auto write_batch = [&]() -> VaultResult<void> {
        if (auto r = records::create_records(vault, created); !r) return tl::unexpected(r.error());
        result.imported += static_cast<std::uint32_t>(created.size());
        created.clear();
        batch.clear();
        return {};
    };
    std::size_t i = 0;
    auto read = read_rows(pending.format, ByteView(pending.content.data(), pending.content.size()),
                          [&](records::RecordDraft&& draft, RowProperties&& props) -> VaultResult<void> {
                              const std::size_t row = i++;
                              std::optional<std::string> duplicate;
                              if (auto it = pending.duplicates.find(static_cast<std::uint32_t>(row));
                                  it != pending.duplicates.end()) {
                                  // A match made against another vault, or a record gone since, is no
                                  // duplicate here.
                                  if (records::indexed_entry(vault, it->second) != nullptr) duplicate = it->second;
                              }
                              if (duplicate && action == DedupeAction::Skip) {
                                  ++result.skipped;
                                  return {};
                              }
                              auto place = places.place(props.folder);
                              if (!place) return tl::unexpected(place.error());
                              draft.folderId = std::move(*place);
                              if (!props.tags.empty()) {
                                  auto tag_ids = tags.ids(props.tags);
                                  if (!tag_ids) return tl::unexpected(tag_ids.error());
                                  draft.tagIds = std::move(*tag_ids);
                              }
                              if (duplicate && action == DedupeAction::Replace) {
                                  auto r = records::update_record(vault, *duplicate, draft, records::ChangeType::Update);
                                  if (!r) {
                                      if (!row_fault(r.error())) return tl::unexpected(r.error());
                                      fail(row, r.error());
                                      return {};
                                  }
                                  ++result.replaced;
                                  return {};
                              }
                              // Refused here, in row order, so that the records written in a batch
                              // are all ones the records take.
                              if (auto valid = records::validate_draft(draft); !valid) {
                                  fail(row, valid.error());
                                  return {};
                              }
                              batch.push_back(std::move(draft));
                              created.push_back({&batch.back(), creation_options(props, now)});
                              if (created.size() == import_batch_rows) return write_batch();
                              return {};
                          });
    if (!read) return abandon(read.error());
    if (auto r = write_batch(); !r) return abandon(r.error());

    audit::Details details(audit_details::Imported{result.failed, pending.format, result.imported,
                                                   result.replaced, result.skipped});
    if (auto r = audit::append(vault.audit_log(), {.type = audit::events::import_completed,
                                                   .summary = "Import completed",
                                                   .details = std::move(details)});
        !r)
        return abandon(r.error());
    {
        // The import is flushed to the log before it answers; copying that log into the file (as
        // large as the import) is left to the pause after it.
        const database::FoldAfterwards later(vault.conn);
        if (auto r = tx->commit(); !r) return abandon(r.error());
    }
    return result;
}

}  // namespace qf::import_export
