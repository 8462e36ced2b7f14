// The import readers' dispatch, the one builder of drafts and the CSV reader's header and rows.
#include <algorithm>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "crypto/totp.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"
#include "src/vault/vault.hpp"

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

// The programs whose own file shapes a CSV format key reads on top of the common header names.
enum class Program { Other, LastPass, Dashlane, OnePassword };

Program program_of(std::string_view format) noexcept {
    if (format == "lastpass_csv") return Program::LastPass;
    if (format == "dashlane_csv") return Program::Dashlane;
    if (format == "onepassword_csv") return Program::OnePassword;
    return Program::Other;
}

// Header names of one program's files, which take their role before the common names do (so that
// Dashlane's "item_name" is the title of a file whose "title" is a form of address).
struct ProgramSynonym {
    Program program;
    std::string_view text;
    CsvColumns::Role role;
};
constexpr ProgramSynonym program_synonyms[] = {
    {Program::LastPass, "grouping", CsvColumns::Grouping},  {Program::LastPass, "fav", CsvColumns::Favourite},
    {Program::Dashlane, "category", CsvColumns::Category},  {Program::Dashlane, "otpurl", CsvColumns::Totp},
    {Program::Dashlane, "item_name", CsvColumns::Title},    {Program::Dashlane, "name", CsvColumns::Title},
    {Program::Dashlane, "account_name", CsvColumns::AltTitle},
    {Program::OnePassword, "notesplain", CsvColumns::Notes}, {Program::OnePassword, "type", CsvColumns::Kind},
    {Program::OnePassword, "tags", CsvColumns::Tags},        {Program::OnePassword, "created date", CsvColumns::Created},
    {Program::OnePassword, "modified date", CsvColumns::Modified},
};

// Dashlane heads its columns with its own field names: a person reads them in words. A name this
// table does not list is written in words as it stands ("email_type" as "Email type").
struct DashlaneLabel {
    std::string_view header, label;
};
constexpr DashlaneLabel dashlane_labels[] = {
    {"account_name", "Account name"},     {"account_holder", "Account holder"},
    {"cc_number", "Card number"},         {"code", "Security code"},
    {"expiration_month", "Expiry month"}, {"expiration_year", "Expiry year"},
    {"expiration_date", "Expiry date"},   {"routing_number", "Routing number"},
    {"account_number", "Account number"}, {"issuing_bank", "Issuing bank"},
    {"username2", "Second username"},     {"username3", "Third username"},
};

std::string dashlane_label(std::string_view header) {
    const std::string lowered = unicode::to_lower(header);
    for (const DashlaneLabel& l : dashlane_labels) {
        if (l.header == lowered) return std::string(l.label);
    }
    std::string out(header);
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The lower-cased words of a name: runs of ASCII letters and digits and of non-ASCII bytes.
std::vector<std::string> words_of(std::string_view name) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
            word.push_back(ch);
        } else if (c >= 'A' && c <= 'Z') {
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

struct SecretName {
    std::string_view fieldType;
    bool card;  // a card number or code
};

std::optional<SecretName> secret_name(const std::vector<std::string>& w) {
    const auto has = [&](std::initializer_list<std::string_view> any) {
        for (const std::string& x : w) {
            for (std::string_view a : any) {
                if (x == a) return true;
            }
        }
        return false;
    };
    const auto pair = [&](std::initializer_list<std::string_view> first, std::initializer_list<std::string_view> second) {
        for (std::size_t k = 0; k + 1 < w.size(); ++k) {
            bool a = false, b = false;
            for (std::string_view f : first) a = a || w[k] == f;
            for (std::string_view f : second) b = b || w[k + 1] == f;
            if (a && b) return true;
        }
        return false;
    };
    if (has({"ccnum", "cardnumber"}) || pair({"card", "cc"}, {"number", "num", "no"})) return SecretName{"concealed", true};
    if (has({"cvv", "cvc", "cvv2", "cvc2"}) || pair({"security", "verification"}, {"code", "number"}))
        return SecretName{"cvv", true};
    if (has({"pin"})) return SecretName{"pin", false};
    if (has({"privatekey"}) || pair({"private"}, {"key"})) return SecretName{"private_key", false};
    if (has({"seed"}) || pair({"recovery"}, {"phrase"})) return SecretName{"recovery_phrase", false};
    if (has({"password", "passwords", "passphrase", "secret", "secrets", "token", "tokens", "otp", "totp", "otpauth",
             "otpsecret", "otpurl"}) ||
        pair({"account"}, {"key"}) || pair({"recovery"}, {"code", "codes"}))
        return SecretName{"concealed", false};
    return std::nullopt;
}

// Names whose values describe a person or an identity document.
bool identity_name(const std::vector<std::string>& w) {
    for (std::size_t k = 0; k < w.size(); ++k) {
        const std::string& x = w[k];
        if (x == "firstname" || x == "lastname" || x == "birthdate" || x == "birth" || x == "initial") return true;
        if (k + 1 < w.size() && (x == "first" || x == "last" || x == "middle") && w[k + 1] == "name") return true;
        if (k + 1 < w.size() && x == "place" && w[k + 1] == "of") return true;
        if (k + 1 < w.size() && x == "issue" && w[k + 1] == "date") return true;
    }
    return false;
}

// The label of a 1Password for macOS header that names the field right after it ("number(ccnum)",
// unlike a label's own "phone (work)"); none for any other header.
std::optional<std::string_view> onepassword_macos_label(std::string_view header) {
    if (header.size() <= 2 || header.back() != ')') return std::nullopt;
    const std::size_t open = header.rfind('(');
    if (open == std::string_view::npos || open == 0 || header[open - 1] == ' ') return std::nullopt;
    const std::string_view label = unicode::trim(header.substr(0, open));
    if (label.empty()) return std::nullopt;
    return label;
}

// The label of a 1Password for Windows header that numbers the field in its section ("2: NUMBER",
// "NAME 1: FIRST NAME", "SECTION_K3M9 1: MEMBER ID"): the part after "N: "; none for any other.
std::optional<std::string_view> onepassword_windows_label(std::string_view header) {
    const std::size_t colon = header.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = header.substr(0, colon);
    std::size_t k = prefix.size();
    while (k > 0 && prefix[k - 1] >= '0' && prefix[k - 1] <= '9') --k;
    if (k == prefix.size() || (k > 0 && prefix[k - 1] != ' ')) return std::nullopt;
    const std::string_view label = unicode::trim(header.substr(colon + 2));
    if (label.empty()) return std::nullopt;
    return label;
}

// Columns 1Password for Windows writes for its own use: the item's identifier, where it fills the
// item in, whether it submits the form, and each section's title (headed by the section's own
// name, "SECTION_K3M9"), which is no value of the item.
bool onepassword_bookkeeping(std::string_view lowered) {
    return lowered == "uuid" || lowered == "scope" || lowered == "autosubmit" || lowered.starts_with("section_") ||
           lowered.starts_with("section:");
}

// 1Password's tags: for macOS a set, `{(\n    "Starter Kit",\n    work\n)}` (names quoted when
// they are more than letters and digits, with backslash escapes); otherwise names separated by
// commas or semicolons.
std::vector<std::string> onepassword_tags(std::string_view text) {
    text = unicode::trim(text);
    std::vector<std::string> out;
    const auto keep = [&](std::string name) {
        const std::string_view trimmed = unicode::trim(name);
        if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.emplace_back(trimmed);
    };
    if (!(text.starts_with("{(") && text.ends_with(")}") && text.size() >= 4)) {
        for (const std::string& name : path_parts(text, ',')) {
            for (const std::string& part : path_parts(name, ';')) keep(part);
        }
        return out;
    }
    text = text.substr(2, text.size() - 4);
    std::string name;
    bool quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted && c == '\\' && k + 1 < text.size()) {
            const char next = text[++k];
            name.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            keep(std::move(name));
            name.clear();
        } else {
            name.push_back(c);
        }
    }
    keep(std::move(name));
    return out;
}

// Values of these roles are identifiers, so surrounding white space of an unquoted cell is noise;
// passwords, notes and extra columns keep every byte.
bool trims(CsvColumns::Role role) noexcept {
    return role == CsvColumns::Title || role == CsvColumns::AltTitle || role == CsvColumns::Username ||
           role == CsvColumns::Url || role == CsvColumns::Totp;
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

// A time a CSV cell gives: RFC 3339, or (1Password's) whole Unix seconds before the year 10000,
// whose times the record's four-digit years can write.
std::optional<std::string> csv_time(std::string_view text, bool unix_seconds) {
    if (auto t = imported_time(text)) return t;
    const std::string_view digits = unicode::trim(text);
    if (!unix_seconds || digits.empty() || digits.size() > 12) return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds >= 253'402'300'800) return std::nullopt;
    return clock::format_rfc3339(clock::Reading{seconds, 0});
}

// The properties a CSV row gives its record: KeePass writes the root group at the head of every
// group path ("Root/Work/Mail" is the folder Work/Mail, "Root" no folder at all).
RowProperties csv_properties(const CsvColumns& cols, const csv::Record& row, Program program) {
    RowProperties out;
    auto value = [&](CsvColumns::Role role) { return cell_value(row, cols.roles[role], false); };
    if (auto group = value(CsvColumns::Group)) {
        out.folder = path_parts(*group);
        if (!out.folder.empty()) out.folder.erase(out.folder.begin());
    } else if (auto folder = value(CsvColumns::Folder)) {
        out.folder = path_parts(*folder);
    } else if (auto grouping = value(CsvColumns::Grouping)) {
        out.folder = path_parts(*grouping, '\\');
    } else if (auto category = value(CsvColumns::Category); category && !unicode::trim(*category).empty()) {
        out.folder.emplace_back(unicode::trim(*category));
    }
    const bool unix_seconds = program == Program::OnePassword;
    if (auto created = value(CsvColumns::Created)) out.createdAt = csv_time(*created, unix_seconds);
    if (auto modified = value(CsvColumns::Modified)) out.updatedAt = csv_time(*modified, unix_seconds);
    if (auto tags = value(CsvColumns::Tags)) out.tags = onepassword_tags(*tags);
    return out;
}

// The columns of a header row, as the program of the format key writes its files.
CsvColumns read_columns(const csv::Record& header, Program program) {
    CsvColumns cols;
    cols.items = program == Program::Dashlane || program == Program::OnePassword;
    std::vector<std::string> labels;
    std::vector<std::string> lowered;
    // Which columns may take a role: not 1Password for macOS's fields of other kinds of item
    // ("name(name)", "username(pop_username)"), whose labels would otherwise take the title or the
    // user name before its own "Title" and "Username" columns do.
    std::vector<bool> role_ok(header.size(), true);
    for (std::size_t pos = 0; pos < header.size(); ++pos) {
        const std::string_view trimmed = unicode::trim(header[pos].text.view());
        std::string label(trimmed);
        if (program == Program::OnePassword) {
            if (auto mac = onepassword_macos_label(trimmed)) {
                label = std::string(*mac);
                role_ok[pos] = false;
            } else if (auto windows = onepassword_windows_label(trimmed)) {
                label = std::string(*windows);
            }
        } else if (program == Program::Dashlane) {
            lowered.push_back(unicode::to_lower(trimmed));
            labels.push_back(dashlane_label(trimmed));
            continue;
        }
        lowered.push_back(unicode::to_lower(label));
        labels.push_back(std::move(label));
    }
    const auto in_header = [&](std::string_view text) {
        return std::find(lowered.begin(), lowered.end(), text) != lowered.end();
    };
    // Dashlane's personal details name a person's e-mail addresses, logins and web sites: each row
    // is an identity, not a login.
    const bool personal = program == Program::Dashlane && in_header("item_name");
    // 1Password for Windows heads a card's number "NUMBER".
    const bool card_file = program == Program::OnePassword &&
                           (in_header("cardholder name") || in_header("verification number"));

    std::vector<bool> taken(header.size(), false);
    for (std::size_t pos = 0; pos < header.size(); ++pos) {
        if (program == Program::OnePassword && !onepassword_windows_label(unicode::trim(header[pos].text.view())) &&
            onepassword_bookkeeping(lowered[pos])) {
            cols.left_out.emplace_back(unicode::trim(header[pos].text.view()));
            taken[pos] = true;
            continue;
        }
        if (!role_ok[pos]) continue;
        for (const ProgramSynonym& p : program_synonyms) {
            if (p.program == program && p.text == lowered[pos] && !cols.roles[p.role]) {
                cols.roles[p.role] = pos;
                // The account name is a field too, of a row whose title it does not give.
                taken[pos] = p.role != CsvColumns::AltTitle;
                break;
            }
        }
    }
    for (std::size_t pos = 0; pos < header.size(); ++pos) {
        if (taken[pos]) continue;
        auto role = role_ok[pos] && pos != cols.roles[CsvColumns::AltTitle] ? header_role(lowered[pos]) : std::nullopt;
        if (personal && role && *role != CsvColumns::Notes) role.reset();
        if (role && !cols.roles[*role]) {
            cols.roles[*role] = pos;
            continue;
        }
        CsvColumns::Extra extra;
        extra.pos = pos;
        extra.label = labels[pos];
        // Dashlane's payments name a card's holder "account_name".
        if (pos == cols.roles[CsvColumns::AltTitle]) extra.card_label = "Cardholder name";
        const std::vector<std::string> words = words_of(unicode::trim(header[pos].text.view()));
        std::optional<SecretName> secret = secret_name(words);
        if (!secret && program == Program::Dashlane) {
            // Dashlane's payments head a card's code "code", its identity documents their number
            // "number" and bank accounts theirs "account_number".
            if (lowered[pos] == "code") secret = SecretName{"cvv", true};
            if (lowered[pos] == "number" || lowered[pos] == "account_number") secret = SecretName{"concealed", false};
        }
        if (!secret && card_file && lowered[pos] == "number") secret = SecretName{"concealed", true};
        if (secret) {
            extra.fieldType = std::string(secret->fieldType);
            extra.sensitive = true;
            if (secret->card) extra.hint = CsvColumns::Hint::Card;
        }
        if (extra.hint == CsvColumns::Hint::None &&
            (personal || identity_name(words) || lowered[pos] == "place_of_issue"))
            extra.hint = CsvColumns::Hint::Identity;
        cols.extras.push_back(std::move(extra));
    }
    return cols;
}

// Whether a 1Password item type (lower-cased) is one the record types stand for.
bool known_kind(std::string_view kind) {
    return kind.empty() || kind == "login" || kind == "password" || kind == "credit card" || kind == "identity" ||
           kind == "secure note";
}

// The record type of a row: what 1Password's item type (lower-cased) names; else a login when it
// holds a user name, password or web address; else a card when it has a card's number or code, an
// identity when it describes a person, else a note.
std::string item_kind(const CsvColumns& cols, const csv::Record& row, std::string_view kind, bool holds_login) {
    if (kind == "login" || kind == "password") return "login";
    if (kind == "credit card") return "payment_card";
    if (kind == "identity") return "identity";
    if (kind == "secure note") return "secure_note";
    if (holds_login) return "login";
    bool identity = false;
    for (const CsvColumns::Extra& e : cols.extras) {
        if (e.pos >= row.size() || row[e.pos].text.empty()) continue;
        if (e.hint == CsvColumns::Hint::Card) return "payment_card";
        identity = identity || e.hint == CsvColumns::Hint::Identity;
    }
    return identity ? "identity" : "secure_note";
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path, char separator) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t slash = path.find(separator);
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

VaultResult<RowsRead> read_csv_rows(ByteView content, std::string_view format, const RowSink& sink) {
    const Program program = program_of(format);
    // 1Password for macOS writes a quote inside a quoted value as \".
    csv::Reader reader(as_text(content), program == Program::OnePassword, max_csv_columns);
    csv::Record header;
    auto got = reader.next(header);
    if (!got) return tl::unexpected(malformed("csv headers: " + got.error()));
    if (!*got || header.empty()) return tl::unexpected(malformed("empty csv"));

    const CsvColumns cols = read_columns(header, program);
    const bool credentials =
        cols.roles[CsvColumns::Username] || cols.roles[CsvColumns::Password] || cols.roles[CsvColumns::Url];
    if (!credentials && !cols.items)
        return tl::unexpected(malformed("csv has no recognizable credential columns"));

    RowsRead out;
    std::vector<std::size_t> unusable_totp;
    std::string last_title;
    csv::Record row;
    std::size_t last_cells = header.size();
    for (std::size_t i = 0;; ++i) {
        auto more = reader.next(row);
        if (more && !*more) break;
        if (i >= max_rows) return tl::unexpected(malformed("too many rows"));
        if (!more) return tl::unexpected(malformed("row " + std::to_string(i + 2) + ": " + more.error()));
        last_cells = row.size();
        auto value = [&](CsvColumns::Role role) { return cell_value(row, cols.roles[role], trims(role)); };
        const auto filled = [&](CsvColumns::Role role) {
            auto v = value(role);
            return v && !v->empty();
        };
        const auto kind = value(CsvColumns::Kind);
        const std::string kind_text = kind ? unicode::to_lower(unicode::trim(*kind)) : std::string();
        const std::string record_type =
            cols.items ? item_kind(cols, row, kind_text,
                                   filled(CsvColumns::Username) || filled(CsvColumns::Password) || filled(CsvColumns::Url))
                       : "login";
        const bool is_login = record_type == "login";
        std::string title;
        bool alt_title = false;
        if (filled(CsvColumns::Title)) {
            title = std::string(*value(CsvColumns::Title));
        } else if (filled(CsvColumns::AltTitle)) {
            title = std::string(*value(CsvColumns::AltTitle));
            alt_title = true;
        } else if (is_login && filled(CsvColumns::Url)) {
            title = std::string(*value(CsvColumns::Url));
        } else {
            title = (is_login ? "Imported login " : "Imported item ") + std::to_string(i + 1);
        }
        std::vector<ExtraField> extras;
        // An item type the record type does not stand for is kept as a field.
        if (!known_kind(kind_text)) extras.push_back(ExtraField{"text", "Type", SecretString(*kind), false});
        for (const CsvColumns::Extra& e : cols.extras) {
            if (e.pos >= row.size() || (alt_title && e.pos == cols.roles[CsvColumns::AltTitle])) continue;
            const bool card_label = !e.card_label.empty() && record_type == "payment_card";
            extras.push_back(ExtraField{e.fieldType, card_label ? e.card_label : e.label, row[e.pos].text, e.sensitive});
        }
        bool totp_unusable = false;
        // A card or an identity with login values (1Password names the kind) keeps them too.
        records::RecordDraft draft =
            login_draft(std::move(title), value(CsvColumns::Username), value(CsvColumns::Password),
                        value(CsvColumns::Url), value(CsvColumns::Totp), value(CsvColumns::Notes), extras,
                        &totp_unusable);
        draft.recordType = record_type;
        if (auto favourite = value(CsvColumns::Favourite)) draft.favourite = favourite_text(*favourite);
        if (totp_unusable) unusable_totp.push_back(i + 1);
        last_title = draft.title;
        if (auto r = sink(std::move(draft), csv_properties(cols, row, program)); !r) return tl::unexpected(r.error());
        ++out.rows;
    }
    if (!cols.left_out.empty()) {
        std::string names;
        for (std::size_t k = 0; k < cols.left_out.size(); ++k) {
            if (k > 0) names += k + 1 == cols.left_out.size() ? " and " : ", ";
            names += cols.left_out[k];
        }
        out.warnings.push_back(std::string(cols.left_out.size() == 1 ? "The column " : "The columns ") + names +
                               " hold what 1Password keeps for its own use (item identifiers, where and how it "
                               "fills an item in, section titles) and are left out.");
    }
    if (auto note = unusable_totp_note(unusable_totp)) out.warnings.push_back(std::move(*note));
    // Every program ends its last row with a line break: a file without one may have stopped
    // inside its last value (a download cut short), which then reads as a shorter value.
    if (out.rows > 0 && reader.last_unterminated()) {
        std::string note = "The file does not end with a line break, so it may have been cut short: row " +
                           std::to_string(out.rows) + " (\"" + last_title +
                           "\"), the last, may have lost the end of its last value";
        if (last_cells < header.size())
            note += " and has " + std::to_string(last_cells) + " of the header's " + std::to_string(header.size()) +
                    " values";
        out.warnings.push_back(note + ". Check that item, or export the file again.");
    }
    return out;
}

std::string row_list(const std::vector<std::size_t>& rows) {
    constexpr std::size_t listed = 20;
    std::string numbers = rows.size() == 1 ? "Row " : "Rows ";
    for (std::size_t k = 0; k < rows.size() && k < listed; ++k) {
        if (k > 0) numbers += k + 1 == rows.size() ? " and " : ", ";
        numbers += std::to_string(rows[k]);
    }
    if (rows.size() > listed) numbers += " and " + std::to_string(rows.size() - listed) + " more";
    return numbers;
}

std::optional<std::string> unusable_totp_note(const std::vector<std::size_t>& rows) {
    if (rows.empty()) return std::nullopt;
    const bool one = rows.size() == 1;
    return row_list(rows) + (one ? " has a one-time password that is" : " have one-time passwords that are") +
           " neither a Base32 secret nor an otpauth link: " + (one ? "it is" : "each is") +
           " kept as the concealed field \"" + std::string(unusable_totp_label) + "\".";
}

std::optional<std::string_view> secret_field_type(std::string_view name) {
    if (auto secret = secret_name(words_of(name))) return secret->fieldType;
    return std::nullopt;
}

std::optional<std::string> imported_time(std::string_view text) {
    const auto seconds = vault::parse_rfc3339_unix(unicode::trim(text));
    if (!seconds) return std::nullopt;
    return clock::format_rfc3339(clock::Reading{*seconds, 0});
}

VaultResult<RowsRead> read_rows(std::string_view format, ByteView content, const RowSink& sink) {
    static constexpr std::string_view csv_formats[] = {"generic_csv",  "chrome_csv",   "safari_csv",
                                                       "firefox_csv",  "keepass_csv",  "lastpass_csv",
                                                       "dashlane_csv", "onepassword_csv"};
    for (std::string_view key : csv_formats) {
        if (format == key) return read_csv_rows(content, format, sink);
    }
    if (format == "bitwarden_json") return read_bitwarden_rows(content, sink);
    if (format == "quillfern_json") return read_quillfern_json_rows(content, sink);
    if (format == "quillfern_backup")
        return tl::unexpected(VaultError(ErrorCode::ImportFormatUnsupported, "use Restore for Quillfern backups"));
    return tl::unexpected(VaultError(ErrorCode::ImportFormatUnsupported, std::string(format)));
}

VaultResult<Parsed> parse_file(std::string_view format, ByteView content) {
    Parsed out;
    auto read = read_rows(format, content, [&out](records::RecordDraft&& d, RowProperties&& p) -> VaultResult<void> {
        out.drafts.push_back(std::move(d));
        out.properties.push_back(std::move(p));
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    out.warnings = std::move(read->warnings);
    return out;
}

VaultResult<std::vector<records::RecordDraft>> parse(std::string_view format, ByteView content) {
    auto parsed = parse_file(format, content);
    if (!parsed) return tl::unexpected(parsed.error());
    return std::move(parsed->drafts);
}

}  // namespace qf::import_export
