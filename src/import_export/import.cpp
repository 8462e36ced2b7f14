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
#include "contracts/contract.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/storage.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::import_export {

struct ImportDetails {
    std::uint32_t failed = 0;
    std::string format;
    std::uint32_t imported = 0;
    std::uint32_t replaced = 0;
    std::uint32_t skipped = 0;
};

}  // namespace qf::import_export

namespace qf::contracts {
// Keys in ascending order, as every object assembled key by key is written.
template <>
inline constexpr auto contract<import_export::ImportDetails> =
    Contract{"ImportDetails",
             F("failed", &import_export::ImportDetails::failed),
             F("format", &import_export::ImportDetails::format),
             F("imported", &import_export::ImportDetails::imported),
             F("replaced", &import_export::ImportDetails::replaced),
             F("skipped", &import_export::ImportDetails::skipped)};
}  // namespace qf::contracts

namespace qf::import_export {
namespace {

constexpr std::size_t max_warnings = 20;
// Rows written per transaction: few enough that no write transaction is held for long.
constexpr std::size_t batch_rows = 256;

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
    auto parsed = parse_file(format, ByteView(content->data(), content->size()));
    if (!parsed) return tl::unexpected(parsed.error());

    search::ListFilter all;
    all.scope = "all";
    std::unordered_map<std::string, std::string> existing;
    for (const search::RecordSummary* s : vault.index.query_refs(all)) {
        std::optional<std::string_view> subtitle;
        if (s->subtitle) subtitle = *s->subtitle;
        existing[duplicate_key(s->title, subtitle)] = s->id;
    }

    ImportPreview out;
    PendingImport pending;
    out.token = uuid::new_v4_string();
    out.format = std::string(format);
    out.rows.reserve(parsed->drafts.size());
    for (std::size_t i = 0; i < parsed->drafts.size(); ++i) {
        const records::RecordDraft& d = parsed->drafts[i];
        ImportPreviewRow row;
        row.index = static_cast<std::uint32_t>(i);
        row.recordType = d.recordType;
        row.title = d.title;
        std::optional<std::string_view> username;
        if (const auto* f = first_field(d, "username")) {
            row.username = std::string(f->value.view());
            username = f->value.view();
        }
        if (const auto* f = first_field(d, "url")) row.url = std::string(f->value.view());
        const auto* password = first_field(d, "password");
        row.hasPassword = password != nullptr && !password->value.empty();
        row.hasTotp = first_field(d, "totp_secret") != nullptr;
        if (auto it = existing.find(duplicate_key(d.title, username)); it != existing.end()) {
            row.duplicateOf = it->second;
            pending.duplicates.emplace(row.index, it->second);
        }
        out.rows.push_back(std::move(row));
    }
    out.warnings = std::move(parsed->warnings);
    if (out.rows.empty()) out.warnings.insert(out.warnings.begin(), "No importable rows were found in this file.");

    pending.format = out.format;
    pending.drafts = std::move(parsed->drafts);
    pending.warnings = out.warnings;
    pending.createdAt = clock::now_unix();
    pending.sequence = next_sequence.fetch_add(1);
    return std::make_pair(std::move(out), std::move(pending));
}

VaultResult<ImportResult> commit(vault::UnlockedVault& vault, PendingImport pending, DedupeAction action,
                                 const std::optional<std::string>& folder_id) {
    ImportResult result;
    std::optional<std::string> folder;
    if (folder_id && !folder_id->empty()) folder = *folder_id;
    auto fail = [&](std::size_t i, const VaultError& e) {
        ++result.failed;
        if (result.warnings.size() < max_warnings)
            result.warnings.push_back("row " + std::to_string(i + 1) + ": " + std::string(e.code_str()));
    };

    const std::size_t n = pending.drafts.size();
    for (std::size_t start = 0; start < n; start += batch_rows) {
        const std::size_t end = std::min(n, start + batch_rows);
        // One transaction per batch; each row's own writes nest inside it, so a failing row rolls
        // back alone and the rows around it stay.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        std::vector<std::size_t> written;  // rows of this batch that wrote something
        std::uint32_t imported = 0, replaced = 0;
        for (std::size_t i = start; i < end; ++i) {
            records::RecordDraft& draft = pending.drafts[i];
            draft.folderId = folder;
            std::optional<std::string> duplicate;
            if (auto it = pending.duplicates.find(static_cast<std::uint32_t>(i)); it != pending.duplicates.end()) {
                // A match made against another vault, or a record gone since, is no duplicate here.
                if (vault.index.find(it->second) != nullptr) duplicate = it->second;
            }
            if (duplicate && action == DedupeAction::Skip) {
                ++result.skipped;
                continue;
            }
            if (duplicate && action == DedupeAction::Replace) {
                auto r = records::update_record(vault, *duplicate, draft, records::ChangeType::Update);
                if (!r) {
                    fail(i, r.error());
                    continue;
                }
                ++replaced;
            } else {
                auto r = records::create_record(vault, draft, records::CreationEvent::Unaudited);
                if (!r) {
                    fail(i, r.error());
                    continue;
                }
                ++imported;
            }
            written.push_back(i);
        }
        if (auto r = tx->commit(); !r) {
            // Nothing of this batch was kept: the index forgets it again and its rows count as failed.
            (void)records::rebuild_index(vault);
            for (std::size_t i : written) fail(i, r.error());
            continue;
        }
        result.imported += imported;
        result.replaced += replaced;
    }

    audit::Details details(ImportDetails{result.failed, pending.format, result.imported, result.replaced,
                                         result.skipped});
    if (auto r = audit::append(vault.audit_log(), {.type = audit::events::import_completed,
                                                   .summary = "Import completed",
                                                   .details = std::move(details)});
        !r)
        return tl::unexpected(r.error());
    return result;
}

}  // namespace qf::import_export
