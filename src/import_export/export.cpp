// The plaintext exports: one collection of the decrypted records, three documents built from it,
// each written whole to the chosen path and recorded in the audit log.
#include <algorithm>
#include <utility>

#include "base/files.hpp"
#include "base/json/write.hpp"
#include "contracts/contract.hpp"
#include "src/audit/audit.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::import_export {

struct ExportDetails {
    std::string format;
    std::uint32_t high_risk_fields_excluded = 0;
    bool high_risk_included = false;
    std::uint32_t records = 0;
};

}  // namespace qf::import_export

namespace qf::contracts {
// Keys in ascending order, as every object assembled key by key is written.
template <>
inline constexpr auto contract<import_export::ExportDetails> =
    Contract{"ExportDetails",
             F("format", &import_export::ExportDetails::format),
             F("high_risk_fields_excluded", &import_export::ExportDetails::high_risk_fields_excluded),
             F("high_risk_included", &import_export::ExportDetails::high_risk_included),
             F("records", &import_export::ExportDetails::records)};
}  // namespace qf::contracts

namespace qf::import_export {
namespace {

void append_json_string(SecretString& out, std::string_view text) {
    json::Writer w(text.size() + 8);
    w.string(text);
    SecretString quoted = w.take_secret();
    out.append(quoted.view());
}

bool exported(const DecryptedField& f, bool include_high_risk, std::uint32_t& excluded) {
    if (include_high_risk || !is_high_risk(f.fieldType)) return true;
    ++excluded;
    return false;
}

// The value of the record's first field of that type, or empty.
std::string_view first_of(const DecryptedRecord& r, std::string_view type) {
    for (const DecryptedField& f : r.fields) {
        if (f.fieldType == type) return f.value.view();
    }
    return {};
}

// EXPORT_FAILED carrying the writer's text, for a failure while the document is written.
VaultError export_failed(const VaultError& e) {
    return VaultError(ErrorCode::ExportFailed, e.detail().empty() ? e.message() : e.detail());
}

// Writes `text` to `path` through the whole-file writer in 8 KiB pieces.
VaultResult<void> write_export(const std::string& path, const SecretString& text, bool piecewise_errors_fail_export) {
    auto writer = files::WholeFileWriter::create(path);
    if (!writer) return tl::unexpected(writer.error());
    constexpr std::size_t piece = 8192;
    const ByteView bytes = text.bytes();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto r = writer->write(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        if (!r) return tl::unexpected(piecewise_errors_fail_export ? export_failed(r.error()) : r.error());
    }
    return writer->commit();
}

}  // namespace

bool is_high_risk(std::string_view field_type) noexcept {
    for (std::string_view t : high_risk_field_types) {
        if (t == field_type) return true;
    }
    return false;
}

VaultResult<std::vector<DecryptedRecord>> collect_export_records(vault::UnlockedVault& vault) {
    search::ListFilter all;
    all.scope = "all";
    std::vector<std::string> ids;
    for (const search::RecordSummary* s : vault.index.query_refs(all)) ids.push_back(s->id);
    std::vector<DecryptedRecord> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        auto view = records::load_record_view(vault, id, true);
        if (!view) return tl::unexpected(view.error());
        DecryptedRecord r;
        r.title = std::move(view->summary.title);
        r.recordType = std::move(view->summary.recordType);
        r.fields.reserve(view->fields.size());
        for (FieldView& f : view->fields) {
            SecretString value(f.value.value_or(std::string()));
            // The view holds the value in an ordinary string: wipe it before it is released.
            if (f.value) secure_wipe(f.value->data(), f.value->size());
            r.fields.push_back(DecryptedField{std::move(f.fieldType), std::move(f.label), std::move(value)});
        }
        out.push_back(std::move(r));
    }
    return out;
}

SecretString json_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                              std::uint32_t& excluded) {
    SecretString out;
    if (records.empty()) {
        out.append("[]");
        return out;
    }
    out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DecryptedRecord& r = records[i];
        out.append("  {\n    \"fields\": [");
        bool first = true;
        for (const DecryptedField& f : r.fields) {
            if (!exported(f, include_high_risk, excluded)) continue;
            out.append(first ? "\n" : ",\n");
            first = false;
            out.append("      {\n        \"fieldType\": ");
            append_json_string(out, f.fieldType);
            out.append(",\n        \"label\": ");
            append_json_string(out, f.label);
            out.append(",\n        \"value\": ");
            append_json_string(out, f.value.view());
            out.append("\n      }");
        }
        out.append(first ? "],\n" : "\n    ],\n");
        out.append("    \"title\": ");
        append_json_string(out, r.title);
        out.append(",\n    \"type\": ");
        append_json_string(out, r.recordType);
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
        out.append("## ");
        out.append(r.title);
        out.append(" (");
        out.append(r.recordType);
        out.append(")\n\n");
        for (const DecryptedField& f : r.fields) {
            if (!exported(f, include_high_risk, excluded)) continue;
            out.append("- **");
            out.append(f.label.empty() ? f.fieldType : f.label);
            out.append("**: ");
            out.append(f.value.view());
            out.append("\n");
        }
        out.append("\n");
    }
    return out;
}

SecretString csv_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                             std::uint32_t& excluded, std::uint32_t& rows) {
    SecretString out;
    csv::append_row(out, {"title", "url", "username", "password", "totp", "notes"});
    for (const DecryptedRecord& r : records) {
        if (r.recordType != "login") continue;
        std::string_view totp = first_of(r, "totp_secret");
        if (!include_high_risk) {
            if (!totp.empty()) ++excluded;
            totp = {};
        }
        csv::append_row(out, {r.title, first_of(r, "url"), first_of(r, "username"), first_of(r, "password"), totp,
                              first_of(r, "multiline")});
        ++rows;
    }
    return out;
}

VaultResult<void> audit_export(vault::UnlockedVault& vault, std::string_view format, std::uint32_t records,
                               bool include_high_risk, std::uint32_t excluded) {
    audit::Details details(ExportDetails{std::string(format), excluded, include_high_risk, records});
    return audit::append(vault.audit_log(), {.type = audit::events::plaintext_export,
                                             .summary = "Plaintext export written to disk",
                                             .details = std::move(details)});
}

VaultResult<std::uint32_t> export_json(vault::UnlockedVault& vault, const std::string& path, bool include_high_risk) {
    auto records = collect_export_records(vault);
    if (!records) return tl::unexpected(records.error());
    std::uint32_t excluded = 0;
    const SecretString text = json_export_text(*records, include_high_risk, excluded);
    if (auto r = write_export(path, text, true); !r) return tl::unexpected(r.error());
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
    if (auto r = write_export(path, text, false); !r) return tl::unexpected(r.error());
    const auto count = static_cast<std::uint32_t>(records->size());
    if (auto r = audit_export(vault, "markdown", count, include_high_risk, excluded); !r)
        return tl::unexpected(r.error());
    return count;
}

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
