// The import readers' dispatch, the one builder of drafts and the CSV reader's header and rows.
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "crypto/totp.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"
#include "src/vault/backoff.hpp"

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
    {"group", CsvColumns::Group},        {"folder", CsvColumns::Folder},
    {"favorite", CsvColumns::Favourite}, {"favourite", CsvColumns::Favourite},
    {"created", CsvColumns::Created},    {"last modified", CsvColumns::Modified},
    {"icon", CsvColumns::Icon},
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

bool favourite_text(std::string_view text) {
    const std::string lowered = unicode::to_lower(unicode::trim(text));
    return lowered == "1" || lowered == "true" || lowered == "yes";
}

// The properties a CSV row gives its record: KeePass writes the root group at the head of every
// group path ("Root/Work/Mail" is the folder Work/Mail, "Root" no folder at all).
RowProperties csv_properties(const CsvColumns& cols, const csv::Record& row) {
    RowProperties out;
    auto value = [&](CsvColumns::Role role) { return cell_value(row, cols.roles[role], false); };
    if (auto group = value(CsvColumns::Group)) {
        out.folder = path_parts(*group);
        if (!out.folder.empty()) out.folder.erase(out.folder.begin());
    } else if (auto folder = value(CsvColumns::Folder)) {
        out.folder = path_parts(*folder);
    }
    if (auto created = value(CsvColumns::Created)) out.createdAt = imported_time(*created);
    if (auto modified = value(CsvColumns::Modified)) out.updatedAt = imported_time(*modified);
    return out;
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view part = unicode::trim(path.substr(0, slash));
        if (!part.empty()) out.emplace_back(part);
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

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

std::optional<SecretString> stored_one_time_password(std::string_view value) {
    auto setting = totp::read_setting(value);
    if (!setting) return std::nullopt;
    if (!totp::totp_at(setting->secret.view(), setting->digits, setting->period, setting->algorithm, 0))
        return std::nullopt;
    // A bare secret reads as itself with the defaults, so it is kept as it stands too.
    if (setting->digits == 6 && setting->period == 30 && setting->algorithm == 0) return std::move(setting->secret);
    return SecretString(value);
}

records::RecordDraft login_draft(std::string title, std::optional<std::string_view> username,
                                 std::optional<std::string_view> password, std::optional<std::string_view> url,
                                 std::optional<std::string_view> totp, std::optional<std::string_view> notes,
                                 const std::vector<ExtraField>& extras, bool* totp_unusable) {
    records::RecordDraft d;
    d.recordType = "login";
    d.title = std::move(title);
    if (username) push_field(d, "username", "Username", *username, false);
    if (password) push_field(d, "password", "Password", *password, true);
    if (url) push_field(d, "url", "Website", *url, false);
    if (totp && !totp->empty()) {
        // A value that gives no code would be a field the editor refuses to save: it is kept, hidden.
        if (auto stored = stored_one_time_password(*totp)) {
            push_field(d, "totp_secret", "One-time password", stored->view(), true);
        } else {
            push_field(d, "concealed", unusable_totp_label, *totp, true);
            if (totp_unusable) *totp_unusable = true;
        }
    }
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
    std::vector<std::size_t> unusable_totp;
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
        bool totp_unusable = false;
        records::RecordDraft draft =
            login_draft(std::move(title), value(CsvColumns::Username), value(CsvColumns::Password),
                        value(CsvColumns::Url), value(CsvColumns::Totp), value(CsvColumns::Notes), extras,
                        &totp_unusable);
        if (auto favourite = value(CsvColumns::Favourite)) draft.favourite = favourite_text(*favourite);
        if (totp_unusable) unusable_totp.push_back(i + 1);
        out.drafts.push_back(std::move(draft));
        out.properties.push_back(csv_properties(cols, row));
    }
    if (auto note = unusable_totp_note(unusable_totp)) out.warnings.push_back(std::move(*note));
    return out;
}

std::optional<std::string> unusable_totp_note(const std::vector<std::size_t>& rows) {
    if (rows.empty()) return std::nullopt;
    constexpr std::size_t listed = 20;
    std::string numbers;
    for (std::size_t k = 0; k < rows.size() && k < listed; ++k) {
        if (k > 0) numbers += k + 1 == rows.size() ? " and " : ", ";
        numbers += std::to_string(rows[k]);
    }
    if (rows.size() > listed) numbers += " and " + std::to_string(rows.size() - listed) + " more";
    const bool one = rows.size() == 1;
    return std::string(one ? "Row " : "Rows ") + numbers +
           (one ? " has a one-time password that is" : " have one-time passwords that are") +
           " neither a Base32 secret nor an otpauth link: " + (one ? "it is" : "each is") +
           " kept as the concealed field \"" + std::string(unusable_totp_label) + "\".";
}

std::optional<std::string> imported_time(std::string_view text) {
    const auto seconds = vault::parse_rfc3339_unix(unicode::trim(text));
    if (!seconds) return std::nullopt;
    return clock::format_rfc3339(clock::Reading{*seconds, 0});
}

VaultResult<Parsed> parse_file(std::string_view format, ByteView content) {
    static constexpr std::string_view csv_formats[] = {"generic_csv",  "chrome_csv",   "safari_csv",
                                                       "firefox_csv",  "keepass_csv",  "lastpass_csv",
                                                       "dashlane_csv", "onepassword_csv"};
    for (std::string_view key : csv_formats) {
        if (format == key) return parse_csv(content);
    }
    if (format == "bitwarden_json") return parse_bitwarden(content);
    if (format == "quillfern_json") return parse_quillfern_json(content);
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
