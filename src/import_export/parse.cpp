// The import readers' dispatch, the one builder of drafts and the CSV reader's header and rows.
#include <string>
#include <utility>

#include "base/unicode.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::import_export {
namespace {

constexpr std::size_t max_rows = 100'000;

VaultError malformed(std::string text) {
    return VaultError(ErrorCode::ImportMalformed, std::move(text));
}

struct Synonym {
    std::string_view text;
    CsvColumns::Role role;
};
constexpr Synonym synonyms[] = {
    {"name", CsvColumns::Title},         {"item", CsvColumns::Title},
    {"title", CsvColumns::Title},        {"account", CsvColumns::Title},
    {"user", CsvColumns::Username},      {"login", CsvColumns::Username},
    {"email", CsvColumns::Username},     {"username", CsvColumns::Username},
    {"user name", CsvColumns::Username}, {"login_username", CsvColumns::Username},
    {"pass", CsvColumns::Password},      {"password", CsvColumns::Password},
    {"login_password", CsvColumns::Password},
    {"url", CsvColumns::Url},            {"uri", CsvColumns::Url},
    {"site", CsvColumns::Url},           {"website", CsvColumns::Url},
    {"web site", CsvColumns::Url},       {"login_uri", CsvColumns::Url},
    {"otp", CsvColumns::Totp},           {"totp", CsvColumns::Totp},
    {"otpauth", CsvColumns::Totp},       {"otpsecret", CsvColumns::Totp},
    {"login_totp", CsvColumns::Totp},    {"one-time password", CsvColumns::Totp},
    {"note", CsvColumns::Notes},         {"notes", CsvColumns::Notes},
    {"extra", CsvColumns::Notes},        {"comments", CsvColumns::Notes},
};

// Values of these roles are identifiers, so surrounding white space of an unquoted cell is noise;
// passwords, notes and extra columns keep every byte.
bool trims(CsvColumns::Role role) noexcept {
    return role == CsvColumns::Title || role == CsvColumns::Username || role == CsvColumns::Url ||
           role == CsvColumns::Totp;
}

std::optional<std::string_view> cell_value(const csv::Record& row, std::optional<std::size_t> pos, bool trim) {
    if (!pos || *pos >= row.size()) return std::nullopt;
    const csv::Cell& cell = row[*pos];
    if (trim && !cell.quoted) return unicode::trim(cell.text.view());
    return cell.text.view();
}

}  // namespace

std::optional<CsvColumns::Role> header_role(std::string_view lowered) noexcept {
    for (const Synonym& s : synonyms) {
        if (s.text == lowered) return s.role;
    }
    return std::nullopt;
}

void push_field(records::RecordDraft& draft, std::string_view field_type, std::string_view label,
                std::string_view value, bool sensitive) {
    if (value.empty()) return;
    records::FieldDraft f;
    f.fieldType = std::string(field_type);
    f.label = std::string(label);
    f.value = SecretString(value);
    f.isSensitive = sensitive;
    f.sortOrder = static_cast<std::int64_t>(draft.fields.size());
    draft.fields.push_back(std::move(f));
}

records::RecordDraft login_draft(std::string title, std::optional<std::string_view> username,
                                 std::optional<std::string_view> password, std::optional<std::string_view> url,
                                 std::optional<std::string_view> totp, std::optional<std::string_view> notes,
                                 const std::vector<ExtraField>& extras) {
    records::RecordDraft d;
    d.recordType = "login";
    d.title = std::move(title);
    if (username) push_field(d, "username", "Username", *username, false);
    if (password) push_field(d, "password", "Password", *password, true);
    if (url) push_field(d, "url", "Website", *url, false);
    if (totp) push_field(d, "totp_secret", "One-time password", *totp, true);
    if (notes) push_field(d, "multiline", "Notes", *notes, false);
    for (const ExtraField& e : extras) push_field(d, e.fieldType, e.label, e.value.view(), e.isSensitive);
    return d;
}

VaultResult<Parsed> parse_csv(ByteView content) {
    csv::Reader reader(as_text(content));
    csv::Record header;
    auto got = reader.next(header);
    if (!got) return tl::unexpected(malformed("csv headers: " + got.error()));
    if (!*got || header.empty()) return tl::unexpected(malformed("empty csv"));

    CsvColumns cols;
    for (std::size_t pos = 0; pos < header.size(); ++pos) {
        const std::string_view trimmed = unicode::trim(header[pos].text.view());
        const auto role = header_role(unicode::to_lower(trimmed));
        if (role && !cols.roles[*role]) {
            cols.roles[*role] = pos;
        } else {
            cols.extras.emplace_back(pos, std::string(trimmed));
        }
    }
    if (!cols.roles[CsvColumns::Username] && !cols.roles[CsvColumns::Password] && !cols.roles[CsvColumns::Url])
        return tl::unexpected(malformed("csv has no recognizable credential columns"));

    Parsed out;
    csv::Record row;
    for (std::size_t i = 0;; ++i) {
        auto more = reader.next(row);
        if (more && !*more) break;
        if (i >= max_rows) return tl::unexpected(malformed("too many rows"));
        if (!more) return tl::unexpected(malformed("row " + std::to_string(i + 2) + ": " + more.error()));
        auto value = [&](CsvColumns::Role role) { return cell_value(row, cols.roles[role], trims(role)); };
        std::string title;
        if (auto t = value(CsvColumns::Title); t && !t->empty()) {
            title = std::string(*t);
        } else if (auto u = value(CsvColumns::Url); u && !u->empty()) {
            title = std::string(*u);
        } else {
            title = "Imported login " + std::to_string(i + 1);
        }
        std::vector<ExtraField> extras;
        for (const auto& [pos, label] : cols.extras) {
            if (pos >= row.size()) continue;
            extras.push_back(ExtraField{"text", label, row[pos].text, false});
        }
        out.drafts.push_back(login_draft(std::move(title), value(CsvColumns::Username), value(CsvColumns::Password),
                                         value(CsvColumns::Url), value(CsvColumns::Totp), value(CsvColumns::Notes),
                                         extras));
    }
    return out;
}

VaultResult<Parsed> parse_file(std::string_view format, ByteView content) {
    static constexpr std::string_view csv_formats[] = {"generic_csv",  "chrome_csv",   "safari_csv",
                                                       "firefox_csv",  "keepass_csv",  "lastpass_csv",
                                                       "dashlane_csv", "onepassword_csv"};
    for (std::string_view key : csv_formats) {
        if (format == key) return parse_csv(content);
    }
    if (format == "bitwarden_json") return parse_bitwarden(content);
    if (format == "quillfern_backup")
        return tl::unexpected(VaultError(ErrorCode::ImportFormatUnsupported, "use Restore for Quillfern backups"));
    return tl::unexpected(VaultError(ErrorCode::ImportFormatUnsupported, std::string(format)));
}

VaultResult<std::vector<records::RecordDraft>> parse(std::string_view format, ByteView content) {
    auto parsed = parse_file(format, content);
    if (!parsed) return tl::unexpected(parsed.error());
    return std::move(parsed->drafts);
}

}  // namespace qf::import_export
