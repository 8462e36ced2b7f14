// The plaintext exports: one collection of the decrypted records, three documents built from it,
// each written whole to the chosen path and recorded in the audit log.
#include <algorithm>
#include <map>
#include <utility>

#include "base/files.hpp"
#include "base/json/write.hpp"
#include "contracts/audit_details.hpp"
#include "src/audit/audit.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::import_export {
namespace {

// Quoting and escaping are left to the JSON writer. The piece is taken as a SecretString because
// it may hold a field's value.
void append_json_string(SecretString& out, std::string_view text) {
    json::Writer w(text.size() + 8);
    w.string(text);
    SecretString quoted = w.take_secret();
    out.append(quoted.view());
}

// Besides answering, this counts each refusal in `excluded`, so a caller must ask once per field
// or the audited number comes out too high. An empty value counts as well.
bool exported(const DecryptedField& f, bool include_high_risk, std::uint32_t& excluded) {
    if (include_high_risk || !is_high_risk(f.fieldType)) return true;
    ++excluded;
    return false;
}

// The value of the record's first field of that type, or empty.
std::string_view first_of(const DecryptedRecord& r, std::string_view type) {
    // The result points into the record, which must outlive it. A missing field and one with an
    // empty value look the same to the caller.
    for (const DecryptedField& f : r.fields) {
        if (f.fieldType == type) return f.value.view();
    }
    return {};
}

// A value on the item's line, or, when a reader would fold its line breaks or drop white space at
// its ends, as a fenced block inside the item: its lines indented as the item's text, the fence
// longer than any run of backticks in the value.
void append_markdown_value(SecretString& out, std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool plain = value.find_first_of("\r\n") == std::string_view::npos &&
                       (value.empty() || (!blank(value.front()) && !blank(value.back())));
    if (plain) {
        // The caller has just written "**:", so the separating space belongs here; an empty value
        // ends the line without trailing white space.
        out.append(value.empty() ? "" : " ");
        out.append(value);
        out.append("\n");
        return;
    }
    std::size_t longest = 0, run = 0;
    for (char c : value) {
        // Any other character resets the run, so "a``b```" has a longest run of 3 and gets a fence
        // of 4. A value without backticks gets the minimum of 3.
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    out.append("\n  ");
    out.append(fence);
    out.append("\n");
    std::size_t at = 0;
    // Runs once more than there are line breaks, so a break at the very end yields a last empty
    // line: "a\n" is written as "a" and an empty line. At that point `at` equals the size, which
    // substr accepts.
    for (;;) {
        std::size_t end = value.find_first_of("\r\n", at);
        const std::string_view line = value.substr(at, end == std::string_view::npos ? value.size() - at : end - at);
        // The two spaces keep the line inside the list item. Empty lines get none, so no white
        // space is added to them.
        if (!line.empty()) out.append("  ");
        out.append(line);
        out.append("\n");
        if (end == std::string_view::npos) break;
        // CR LF is one line break, as a lone CR or LF is.
        at = end + (value[end] == '\r' && end + 1 < value.size() && value[end + 1] == '\n' ? 2 : 1);
    }
    out.append("  ");
    out.append(fence);
    out.append("\n");
}

// EXPORT_FAILED carrying the writer's text, for a failure while the document is written.
VaultError export_failed(const VaultError& e) {
    // The detail is preferred, and the general message stands in when there is none.
    return VaultError(ErrorCode::ExportFailed, e.detail().empty() ? e.message() : e.detail());
}

// Writes `text` to `path` through the whole-file writer in 8 KiB pieces.
VaultResult<void> write_export(const std::string& path, const SecretString& text, bool piecewise_errors_fail_export) {
    files::WholeFileWriter::remove_abandoned(path);
    auto writer = files::WholeFileWriter::create(path);
    if (!writer) return tl::unexpected(writer.error());
    constexpr std::size_t piece = 8192;
    const ByteView bytes = text.bytes();
    // The last piece is cut to what remains: 20,000 bytes go out as 8192, 8192 and 3616. An empty
    // text skips the loop and is still committed.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto r = writer->write(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        if (!r) return tl::unexpected(piecewise_errors_fail_export ? export_failed(r.error()) : r.error());
    }
    return writer->commit();
}

}  // namespace

// The comparison is exact, including case, so a type spelled differently from the table entry does
// not match.
bool is_high_risk(std::string_view field_type) noexcept {
    for (std::string_view t : high_risk_field_types) {
        if (t == field_type) return true;
    }
    return false;
}

// Gathers what the three documents are built from. One failed lookup ends the whole collection, so
// an export never goes out with a record silently left out because it could not be loaded.
VaultResult<std::vector<DecryptedRecord>> collect_export_records(vault::UnlockedVault& vault) {
    search::ListFilter all;
    all.scope = "all";
    std::vector<std::string> ids;
    // The ids are copied so that loading the records below does not lean on pointers handed out by
    // the index.
    for (const search::RecordSummary* s : records::indexed_summaries(vault, all)) ids.push_back(s->id);
    auto folders = records::list_folders(vault);
    if (!folders) return tl::unexpected(folders.error());
    std::map<std::string, const FolderView*, std::less<>> folder_by_id;
    // The map points into `folders`, which must stay alive and unchanged while folder_path is in
    // use.
    for (const FolderView& f : *folders) folder_by_id.emplace(f.id, &f);
    auto tags = records::list_tags(vault);
    if (!tags) return tl::unexpected(tags.error());
    std::map<std::string, std::string, std::less<>> tag_names;
    // The names are moved out, so `tags` is of no further use after this loop.
    for (TagView& t : *tags) tag_names.emplace(std::move(t.id), std::move(t.name));
    // Outermost first; a parent loop (which the records never make) ends the walk.
    const auto folder_path = [&](const std::optional<std::string>& id) {
        std::vector<std::string> path;
        // The bound on the path's length is what ends a loop of parents: with two folders the walk
        // stops after at most three names.
        for (auto at = id; at && path.size() <= folder_by_id.size();) {
            auto it = folder_by_id.find(*at);
            // An unknown id ends the walk and keeps the names found so far; a record whose own
            // folder is unknown gets an empty path.
            if (it == folder_by_id.end()) break;
            // The walk goes from the inner folder outwards, so each parent goes in front: Work
            // inside Home gives Home, Work.
            path.insert(path.begin(), it->second->name);
            at = it->second->parentFolderId;
        }
        return path;
    };

    std::vector<DecryptedRecord> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        auto view = records::load_record_view(vault, id, true);
        if (!view) return tl::unexpected(view.error());
        DecryptedRecord r;
        r.title = std::move(view->summary.title);
        r.recordType = std::move(view->summary.recordType);
        r.favourite = view->summary.favourite;
        r.archived = view->summary.archived;
        r.trashed = view->summary.trashed;
        r.folder = folder_path(view->summary.folderId);
        for (const std::string& tag : view->summary.tagIds) {
            // A tag id with no listed tag is dropped from the record rather than failing the
            // export.
            if (auto it = tag_names.find(tag); it != tag_names.end()) r.tags.push_back(it->second);
        }
        r.createdAt = std::move(view->summary.createdAt);
        r.updatedAt = std::move(view->summary.updatedAt);
        r.fields.reserve(view->fields.size());
        for (FieldView& f : view->fields) {
            // A field without a value becomes an empty one. The copy has to be made before the
            // wipe below, which overwrites the source.
            SecretString value(f.value.value_or(std::string()));
            // The view holds the value in an ordinary string: wipe it before it is released.
            if (f.value) secure_wipe(f.value->data(), f.value->size());
            r.fields.push_back(
                DecryptedField{std::move(f.fieldType), std::move(f.label), std::move(value), f.isSensitive});
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The layout is written by hand: two spaces per level, keys in alphabetical order, no line break
// after the closing bracket. Text goes through append_json_string; the literals here hold just
// punctuation, keys and booleans. A new key has to bring its own comma.
SecretString json_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                              std::uint32_t& excluded) {
    SecretString out;
    if (records.empty()) {
        out.append("[]");
        return out;
    }
    // Folder and tag lists share this form: "[]" when empty, otherwise one name per line.
    const auto names = [&](const std::vector<std::string>& list) {
        if (list.empty()) {
            out.append("[]");
            return;
        }
        out.append("[");
        for (std::size_t k = 0; k < list.size(); ++k) {
            out.append(k == 0 ? "\n      " : ",\n      ");
            append_json_string(out, list[k]);
        }
        out.append("\n    ]");
    };
    out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DecryptedRecord& r = records[i];
        out.append(r.archived ? "  {\n    \"archived\": true" : "  {\n    \"archived\": false");
        out.append(",\n    \"createdAt\": ");
        append_json_string(out, r.createdAt);
        out.append(r.favourite ? ",\n    \"favourite\": true" : ",\n    \"favourite\": false");
        out.append(",\n    \"fields\": [");
        // Tracks the first field written, not the first looked at. If the opening field is held
        // back, going by position would put a comma straight after the bracket.
        bool first = true;
        for (const DecryptedField& f : r.fields) {
            if (!exported(f, include_high_risk, excluded)) continue;
            out.append(first ? "\n" : ",\n");
            first = false;
            out.append("      {\n        \"fieldType\": ");
            append_json_string(out, f.fieldType);
            out.append(",\n        \"label\": ");
            append_json_string(out, f.label);
            out.append(f.isSensitive ? ",\n        \"sensitive\": true" : ",\n        \"sensitive\": false");
            out.append(",\n        \"value\": ");
            append_json_string(out, f.value.view());
            out.append("\n      }");
        }
        // `first` still being set means no field was written, so the bracket closes at once and
        // gives "[]".
        out.append(first ? "]" : "\n    ]");
        out.append(",\n    \"folder\": ");
        names(r.folder);
        out.append(",\n    \"tags\": ");
        names(r.tags);
        out.append(",\n    \"title\": ");
        append_json_string(out, r.title);
        out.append(r.trashed ? ",\n    \"trashed\": true" : ",\n    \"trashed\": false");
        out.append(",\n    \"type\": ");
        append_json_string(out, r.recordType);
        out.append(",\n    \"updatedAt\": ");
        append_json_string(out, r.updatedAt);
        // The last record takes no comma, which JSON would not allow.
        out.append(i + 1 < records.size() ? "\n  },\n" : "\n  }\n");
    }
    out.append("]");
    return out;
}

SecretString markdown_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                                  std::uint32_t& excluded) {
    SecretString out;
    out.append("# Quillfern Vault export\n\n> Plaintext export \xE2\x80\x94 delete after use.\n\n");
    for (const DecryptedRecord& r : records) {
        // The heading is written before the fields are looked at, so a record whose fields are all
        // held back still appears.
        out.append("## ");
        out.append(r.title);
        out.append(" (");
        out.append(r.recordType);
        out.append(")\n\n");
        for (const DecryptedField& f : r.fields) {
            if (!exported(f, include_high_risk, excluded)) continue;
            out.append("- **");
            // A field without a label is shown under its type, so the bold text does not start out
            // empty.
            out.append(f.label.empty() ? f.fieldType : f.label);
            out.append("**:");
            append_markdown_value(out, f.value.view());
        }
        out.append("\n");
    }
    return out;
}

SecretString csv_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                             std::uint32_t& excluded, std::uint32_t& rows) {
    SecretString out;
    // The order here must match the cells of the rows below, since nothing else ties a value to
    // its column.
    csv::append_row(out, {"title", "url", "username", "password", "totp", "notes"});
    for (const DecryptedRecord& r : records) {
        // Other record types are passed over and not counted, in `rows` or in `excluded`.
        if (r.recordType != "login") continue;
        std::string_view totp = first_of(r, "totp_secret");
        if (!include_high_risk) {
            // Counted when there was something to hold back, unlike exported(), which counts empty
            // values too. The cell is emptied but the column stays, so each row keeps its six
            // cells.
            if (!totp.empty()) ++excluded;
            totp = {};
        }
        // These are views into `r`, valid for the length of this call. Where a login has several
        // fields of one type, the first is used.
        csv::append_row(out, {r.title, first_of(r, "url"), first_of(r, "username"), first_of(r, "password"), totp,
                              first_of(r, "multiline")});
        ++rows;
    }
    return out;
}

// The entry carries the format, the counts and the choice about high-risk fields, but no titles or
// values. The details are filled by position, so their order matters.
VaultResult<void> audit_export(vault::UnlockedVault& vault, std::string_view format, std::uint32_t records,
                               bool include_high_risk, std::uint32_t excluded) {
    audit::Details details(
        audit_details::Exported{std::string(format), excluded, include_high_risk, records});
    return audit::append(vault.audit_log(), {.type = audit::events::plaintext_export,
                                             .summary = "Plaintext export written to disk",
                                             .details = std::move(details)});
}

// The order is collect, build, write, then audit, so a write that fails is not recorded as an
// export. If the audit entry fails, the caller gets that error although the file has already been
// written.
VaultResult<std::uint32_t> export_json(vault::UnlockedVault& vault, const std::string& path, bool include_high_risk) {
    auto records = collect_export_records(vault);
    if (!records) return tl::unexpected(records.error());
    std::uint32_t excluded = 0;
    const SecretString text = json_export_text(*records, include_high_risk, excluded);
    if (auto r = write_export(path, text, true); !r) return tl::unexpected(r.error());
    // Counts records, not fields: one whose fields were all held back is still included.
    const auto count = static_cast<std::uint32_t>(records->size());
    if (auto r = audit_export(vault, "json", count, include_high_risk, excluded); !r) return tl::unexpected(r.error());
    return count;
}

VaultResult<std::uint32_t> export_markdown(vault::UnlockedVault& vault, const std::string& path,
                                           bool include_high_risk) {
    auto records = collect_export_records(vault);
    if (!records) return tl::unexpected(records.error());
    std::uint32_t excluded = 0;
    const SecretString text = markdown_export_text(*records, include_high_risk, excluded);
    // With false, an error from a piecewise write keeps its own code, where the JSON and CSV
    // exports turn it into ExportFailed.
    if (auto r = write_export(path, text, false); !r) return tl::unexpected(r.error());
    const auto count = static_cast<std::uint32_t>(records->size());
    if (auto r = audit_export(vault, "markdown", count, include_high_risk, excluded); !r)
        return tl::unexpected(r.error());
    return count;
}

// Works in the same order as export_json, but reports and audits the rows written instead of the
// records collected: ten records with three logins give 3. The header row is not counted.
VaultResult<std::uint32_t> export_csv_logins(vault::UnlockedVault& vault, const std::string& path,
                                             bool include_high_risk) {
    auto records = collect_export_records(vault);
    if (!records) return tl::unexpected(records.error());
    std::uint32_t excluded = 0, rows = 0;
    const SecretString text = csv_export_text(*records, include_high_risk, excluded, rows);
    if (auto r = write_export(path, text, true); !r) return tl::unexpected(r.error());
    if (auto r = audit_export(vault, "csv", rows, include_high_risk, excluded); !r) return tl::unexpected(r.error());
    return rows;
}

}  // namespace qf::import_export
