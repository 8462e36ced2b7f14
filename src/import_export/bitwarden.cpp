// Bitwarden's unencrypted JSON export. Logins become login drafts; every other item becomes a
// secure note that keeps its data (card, identity, SSH key, bank account, driver's licence,
// passport, custom fields, any login values) as fields, so nothing the file holds is dropped
// unseen; so are earlier passwords, and passkeys, which cannot sign in here, as hidden fields of
// their login. Folders, collections (as tags), favourite marks and the items' times go to the
// records' own properties.
// An encrypted export is refused before anything of it is read.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/unicode.hpp"

#include "src/import_export/json_import.hpp"

namespace qf::import_export {
namespace {

using namespace json_import;

struct BwUri {
    OptS uri;
};
// One passkey: its values (text, numbers, true or false) in file order, by key.
struct BwPasskey {
    std::vector<std::pair<std::string, SecretString>> values;
};
struct BwLogin {
    OptS username, password, totp;
    std::vector<BwUri> uris;
    std::vector<BwPasskey> passkeys;
};
struct BwHistory {
    OptS password;
    std::optional<std::string> lastUsedDate;
};
// An object of an item kind the tables below do not list (the newer kinds: bank account, driver's
// licence, passport), its plain values in file order.
struct BwObject {
    std::vector<std::pair<std::string, SecretString>> values;
};
struct BwField {
    OptS name, value;
    std::optional<std::int64_t> type;  // 0 text, 1 hidden, 2 boolean, 3 linked
};
struct BwCard {
    OptS cardholderName, brand, number, expMonth, expYear, code;
};
struct BwIdentity {
    OptS title, firstName, middleName, lastName, address1, address2, address3, city, state, postalCode, country,
        company, email, phone, ssn, username, passportNumber, licenseNumber;
};
struct BwSshKey {
    OptS privateKey, publicKey, keyFingerprint;
};
struct BwItem {
    std::int64_t type = 0;
    OptS name, notes;
    std::optional<std::string> folderId, creationDate, revisionDate;
    std::optional<bool> favorite;
    std::optional<BwLogin> login;
    std::vector<BwField> fields;
    std::optional<BwCard> card;
    std::optional<BwIdentity> identity;
    std::optional<BwSshKey> sshKey;
    std::vector<BwHistory> passwordHistory;
    std::vector<std::string> collectionIds;
    std::vector<BwObject> others;
};
struct BwFolder {
    std::optional<std::string> id, name;
};
struct BwExport {
    std::vector<BwFolder> folders, collections;
    std::vector<BwItem> items;
};

const json::Struct<BwUri>& uri_table() {
    static const json::Struct<BwUri> t{"BwUri", {text("uri", &BwUri::uri)}};
    return t;
}
// A passkey's values are kept whatever keys it has, as the newer item kinds' are.
void plain_values(const json::Value& v, const std::string& path, std::vector<std::pair<std::string, SecretString>>& out);
json::Status read_passkey(const json::Value& v, BwPasskey& out) {
    if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "struct BwPasskey"));
    plain_values(v, "", out.values);
    return {};
}
const json::Struct<BwLogin>& login_table() {
    static const json::Struct<BwLogin> t{
        "BwLogin",
        {text("username", &BwLogin::username), text("password", &BwLogin::password), text("totp", &BwLogin::totp),
         list_field("uris", &BwLogin::uris, object_of(uri_table())),
         nullable_list_field("fido2Credentials", &BwLogin::passkeys, json::ReadFn<BwPasskey>(read_passkey))}};
    return t;
}
const json::Struct<BwHistory>& history_table() {
    static const json::Struct<BwHistory> t{
        "BwHistory", {text("password", &BwHistory::password), plain_text("lastUsedDate", &BwHistory::lastUsedDate)}};
    return t;
}
const json::Struct<BwField>& field_table() {
    static const json::Struct<BwField> t{
        "BwField",
        {text("name", &BwField::name), text("value", &BwField::value),
         json::optional_field("type", &BwField::type, json::ReadFn<std::int64_t>(json::read_i64))}};
    return t;
}
const json::Struct<BwCard>& card_table() {
    static const json::Struct<BwCard> t{
        "BwCard",
        {text("cardholderName", &BwCard::cardholderName), text("brand", &BwCard::brand),
         text("number", &BwCard::number), text("expMonth", &BwCard::expMonth), text("expYear", &BwCard::expYear),
         text("code", &BwCard::code)}};
    return t;
}
const json::Struct<BwIdentity>& identity_table() {
    using I = BwIdentity;
    static const json::Struct<I> t{
        "BwIdentity",
        {text("title", &I::title),         text("firstName", &I::firstName),
         text("middleName", &I::middleName), text("lastName", &I::lastName),
         text("address1", &I::address1),   text("address2", &I::address2),
         text("address3", &I::address3),   text("city", &I::city),
         text("state", &I::state),         text("postalCode", &I::postalCode),
         text("country", &I::country),     text("company", &I::company),
         text("email", &I::email),         text("phone", &I::phone),
         text("ssn", &I::ssn),             text("username", &I::username),
         text("passportNumber", &I::passportNumber), text("licenseNumber", &I::licenseNumber)}};
    return t;
}
const json::Struct<BwSshKey>& ssh_table() {
    static const json::Struct<BwSshKey> t{
        "BwSshKey",
        {text("privateKey", &BwSshKey::privateKey), text("publicKey", &BwSshKey::publicKey),
         text("keyFingerprint", &BwSshKey::keyFingerprint)}};
    return t;
}

const json::Struct<BwFolder>& folder_table() {
    static const json::Struct<BwFolder> t{"BwFolder",
                                          {plain_text("id", &BwFolder::id), plain_text("name", &BwFolder::name)}};
    return t;
}
const json::Struct<BwItem>& item_table() {
    static const json::Struct<BwItem> t{
        "BwItem",
        {json::field("type", &BwItem::type, json::ReadFn<std::int64_t>(json::read_i64)),
         text("name", &BwItem::name), text("notes", &BwItem::notes),
         plain_text("folderId", &BwItem::folderId),
         json::optional_field("favorite", &BwItem::favorite, json::ReadFn<bool>(json::read_bool)),
         plain_text("creationDate", &BwItem::creationDate), plain_text("revisionDate", &BwItem::revisionDate),
         json::optional_field("login", &BwItem::login, object_of(login_table())),
         list_field("fields", &BwItem::fields, object_of(field_table())),
         json::optional_field("card", &BwItem::card, object_of(card_table())),
         json::optional_field("identity", &BwItem::identity, object_of(identity_table())),
         json::optional_field("sshKey", &BwItem::sshKey, object_of(ssh_table())),
         nullable_list_field("passwordHistory", &BwItem::passwordHistory, object_of(history_table())),
         nullable_list_field("collectionIds", &BwItem::collectionIds, json::ReadFn<std::string>(json::read_string))}};
    return t;
}

// The plain values (text, numbers, true or false) of an object, those it nests named by the path
// of their keys ("branch city").
void plain_values(const json::Value& v, const std::string& path, std::vector<std::pair<std::string, SecretString>>& out) {
    if (v.is_object()) {
        for (const json::Member& m : v.members())
            plain_values(m.value, path.empty() ? std::string(m.key.view()) : path + " " + std::string(m.key.view()), out);
    } else if (v.is_array()) {
        for (const json::Value& x : v.items()) plain_values(x, path, out);
    } else if (v.is_string() || v.is_number()) {
        out.emplace_back(path, SecretString(v.text()));
    } else if (v.is_bool()) {
        out.emplace_back(path, SecretString(v.as_bool() ? "true" : "false"));
    }
}

// The item's objects of kinds the table does not list, with every plain value they hold.
json::Status read_item(const json::Value& v, BwItem& out) {
    if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "struct BwItem"));
    if (auto st = item_table()(v, out); !st) return st;
    static constexpr std::string_view listed[] = {"login", "card", "identity", "sshKey", "secureNote"};
    for (const json::Member& m : v.members()) {
        if (!m.value.is_object() || std::find(std::begin(listed), std::end(listed), m.key.view()) != std::end(listed))
            continue;
        BwObject object;
        plain_values(m.value, "", object.values);
        out.others.push_back(std::move(object));
    }
    return {};
}
const json::Struct<BwExport>& export_table() {
    static const json::Struct<BwExport> t{
        "BwExport",
        {list_field("folders", &BwExport::folders, object_of(folder_table())),
         list_field("collections", &BwExport::collections, object_of(folder_table())),
         json::field("items", &BwExport::items, list_of(json::ReadFn<BwItem>(read_item)))}};
    return t;
}

std::optional<std::string_view> view(const OptS& s) {
    if (!s) return std::nullopt;
    return s->view();
}

void add(std::vector<ExtraField>& out, const OptS& value, std::string_view label, std::string_view type = "text",
         bool sensitive = false) {
    if (!value || value->empty()) return;
    out.push_back(ExtraField{std::string(type), std::string(label), *value, sensitive});
}

// The fields of a card, an identity and an SSH key; numbers, codes and identity documents as
// concealed values.
void kind_fields(const BwItem& item, std::vector<ExtraField>& out) {
    if (const auto& c = item.card) {
        add(out, c->cardholderName, "Cardholder name");
        add(out, c->brand, "Brand");
        add(out, c->number, "Number", "concealed", true);
        add(out, c->expMonth, "Expiry month");
        add(out, c->expYear, "Expiry year");
        add(out, c->code, "Security code", "concealed", true);
    }
    if (const auto& i = item.identity) {
        add(out, i->title, "Title");
        add(out, i->firstName, "First name");
        add(out, i->middleName, "Middle name");
        add(out, i->lastName, "Last name");
        add(out, i->company, "Company");
        add(out, i->email, "Email", "email");
        add(out, i->phone, "Phone", "phone");
        add(out, i->address1, "Address 1");
        add(out, i->address2, "Address 2");
        add(out, i->address3, "Address 3");
        add(out, i->city, "City");
        add(out, i->state, "State");
        add(out, i->postalCode, "Postal code");
        add(out, i->country, "Country");
        add(out, i->username, "User name");
        add(out, i->ssn, "Social security number", "concealed", true);
        add(out, i->passportNumber, "Passport number", "concealed", true);
        add(out, i->licenseNumber, "Licence number", "concealed", true);
    }
    if (const auto& k = item.sshKey) {
        add(out, k->privateKey, "Private key", "concealed", true);
        add(out, k->publicKey, "Public key");
        add(out, k->keyFingerprint, "Fingerprint");
    }
}

// "accountNumber" as "Account number".
std::string label_of(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out.push_back(' ');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c == '_' ? ' ' : c);
        }
    }
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

bool document_number(std::string_view lowered) {
    if (lowered == "iban" || lowered == "ssn") return true;
    if (!lowered.ends_with(" number")) return false;
    for (std::string_view w : {"account", "licen", "passport", "identification", "document"}) {
        if (lowered.find(w) != std::string_view::npos) return true;
    }
    return false;
}

// The values of the newer kinds; secrets and the numbers of accounts and identity documents (as
// those of identities) hidden.
void other_fields(const BwItem& item, std::vector<ExtraField>& out) {
    for (const BwObject& object : item.others) {
        for (const auto& [key, value] : object.values) {
            const std::string label = label_of(key);
            std::optional<std::string_view> type = secret_field_type(label);
            if (!type && document_number(unicode::to_lower(label))) type = "concealed";
            if (type) {
                add(out, value, label, *type, true);
            } else {
                add(out, value, label);
            }
        }
    }
}

// A passkey's values in words, in the order the file holds them; keys not listed here as they are.
std::string passkey_label(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"credentialId", "credential ID"},   {"keyType", "key type"},
        {"keyAlgorithm", "algorithm"},       {"keyCurve", "curve"},
        {"keyValue", "key"},                 {"rpId", "relying party"},
        {"rpName", "relying party name"},    {"userHandle", "user handle"},
        {"userName", "user name"},           {"userDisplayName", "user display name"},
        {"counter", "counter"},              {"discoverable", "discoverable"},
        {"creationDate", "created"},
    };
    for (const auto& [k, w] : words) {
        if (k == key) return std::string(w);
    }
    std::string label = label_of(key);
    if (!label.empty() && label[0] >= 'A' && label[0] <= 'Z') label[0] = static_cast<char>(label[0] - 'A' + 'a');
    return label;
}

// Each passkey's data, hidden: it cannot sign in here, but a later move to a program that can use
// it takes it along. Several passkeys are numbered.
void passkey_fields(const BwItem& item, std::vector<ExtraField>& out) {
    if (!item.login) return;
    const std::vector<BwPasskey>& keys = item.login->passkeys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string prefix = keys.size() == 1 ? "Passkey " : "Passkey " + std::to_string(k + 1) + " ";
        for (const auto& [key, value] : keys[k].values) add(out, value, prefix + passkey_label(key), "concealed", true);
    }
}

// Earlier passwords, newest first as the file lists them, hidden.
void history_fields(const BwItem& item, std::vector<ExtraField>& out) {
    for (const BwHistory& h : item.passwordHistory) {
        std::string label = "Previous password";
        if (h.lastUsedDate) {
            if (auto when = imported_time(*h.lastUsedDate)) label += " (until " + when->substr(0, 10) + ")";
        }
        add(out, h.password, label, "concealed", true);
    }
}

// Custom fields; hidden ones as concealed values. One without a name is kept as "Field" rather
// than lost.
void custom_fields(const BwItem& item, std::vector<ExtraField>& out) {
    for (const BwField& f : item.fields) {
        const bool named = f.name && !unicode::trim(f.name->view()).empty();
        const bool hidden = f.type && *f.type == 1;
        add(out, f.value, named ? f.name->view() : std::string_view("Field"), hidden ? "concealed" : "text", hidden);
    }
}

std::string kind_name(std::int64_t type, bool plural) {
    switch (type) {
        case 1: return plural ? "logins without login data" : "login without login data";
        case 2: return plural ? "secure notes" : "secure note";
        case 3: return plural ? "cards" : "card";
        case 4: return plural ? "identities" : "identity";
        case 5: return plural ? "SSH keys" : "SSH key";
        case 6: return plural ? "bank accounts" : "bank account";
        case 7: return plural ? "driver's licences" : "driver's licence";
        case 8: return plural ? "passports" : "passport";
        default: return (plural ? "items of type " : "item of type ") + std::to_string(type);
    }
}

// An encrypted export (its values ciphertexts, or the whole vault one ciphertext under a file
// password) would read as empty notes: it is refused whole.
VaultResult<void> refuse_encrypted(const json::Value& root) {
    for (std::string_view flag : {"encrypted", "passwordProtected"}) {
        const json::Value* v = root.find(flag);
        if (v != nullptr && v->is_bool() && v->as_bool())
            return tl::unexpected(VaultError(
                ErrorCode::ImportMalformed,
                "This is an encrypted Bitwarden export. Export the vault again as unencrypted JSON."));
    }
    return {};
}

}  // namespace

VaultResult<RowsRead> read_bitwarden_rows(ByteView content, const RowSink& sink) {
    std::string_view text = as_text(content);
    // A byte-order mark is no part of the document, as in a CSV file.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    BwExport file;
    if (auto r = read_import(text, "bitwarden json", ItemCount(text).exceeds(max_items),
                             json::ReadFn<BwExport>([](const json::Value& v, BwExport& out) { return export_table()(v, out); }),
                             file, refuse_encrypted);
        !r)
        return tl::unexpected(r.error());
    if (file.items.size() > max_items) return tl::unexpected(too_many_items());

    // Bitwarden nests folders by their names: "Work/Mail" is Mail inside Work. An organisation's
    // collections, of which an item may be in several, become tags of their whole names.
    std::map<std::string, std::vector<std::string>> folders;
    for (const BwFolder& f : file.folders) {
        if (f.id && f.name) folders[*f.id] = path_parts(*f.name);
    }
    std::map<std::string, std::string> collections;
    for (const BwFolder& c : file.collections) {
        if (c.id && c.name && !unicode::trim(*c.name).empty()) collections[*c.id] = *c.name;
    }

    RowsRead out;
    std::map<std::int64_t, std::size_t> converted;
    std::vector<std::size_t> unusable_totp, passkeys;
    for (const BwItem& item : file.items) {
        std::string title = item.name ? std::string(item.name->view()) : std::string("Imported item");
        std::optional<std::string_view> username, password, totp, url;
        std::vector<ExtraField> extras;
        if (item.login) {
            username = view(item.login->username);
            password = view(item.login->password);
            totp = view(item.login->totp);
            // The first address is the record's web address, every later one a web address more.
            for (const BwUri& u : item.login->uris) {
                if (!u.uri || u.uri->empty()) continue;
                if (!url) {
                    url = u.uri->view();
                } else {
                    add(extras, u.uri, "Website", "url");
                }
            }
        }
        const bool is_login = item.type == 1 && item.login.has_value();
        if (!is_login) {
            kind_fields(item, extras);
            other_fields(item, extras);
        }
        custom_fields(item, extras);
        history_fields(item, extras);
        passkey_fields(item, extras);
        if (item.login && !item.login->passkeys.empty()) passkeys.push_back(out.rows + 1);
        bool totp_unusable = false;
        records::RecordDraft d =
            login_draft(std::move(title), username, password, url, totp, view(item.notes), extras, &totp_unusable);
        if (!is_login) {
            d.recordType = "secure_note";
            ++converted[item.type];
        }
        d.favourite = item.favorite.value_or(false);
        if (totp_unusable) unusable_totp.push_back(out.rows + 1);
        RowProperties props;
        if (item.folderId) {
            if (auto f = folders.find(*item.folderId); f != folders.end()) props.folder = f->second;
        }
        for (const std::string& id : item.collectionIds) {
            if (auto c = collections.find(id); c != collections.end()) props.tags.push_back(c->second);
        }
        if (item.creationDate) props.createdAt = imported_time(*item.creationDate);
        if (item.revisionDate) props.updatedAt = imported_time(*item.revisionDate);
        if (auto r = sink(std::move(d), std::move(props)); !r) return tl::unexpected(r.error());
        ++out.rows;
    }
    if (!converted.empty()) {
        std::size_t total = 0;
        std::string kinds;
        for (const auto& [type, count] : converted) {
            total += count;
            if (!kinds.empty()) kinds += ", ";
            kinds += std::to_string(count) + " " + kind_name(type, count != 1);
        }
        // Said before anything is written: what the items become, not what was done.
        out.warnings.push_back(std::to_string(total) +
                               (total == 1 ? " item that is not a login becomes a secure note, with its data"
                                           : " items that are not logins become secure notes, with their data") +
                               " kept as fields: " + kinds + ".");
    }
    if (auto note = unusable_totp_note(unusable_totp)) out.warnings.push_back(std::move(*note));
    if (!passkeys.empty()) {
        const bool one = passkeys.size() == 1;
        out.warnings.push_back(row_list(passkeys) + (one ? " holds a passkey" : " hold passkeys") + ": " +
                               (one ? "it is" : "each is") +
                               " kept as hidden fields of the item, but cannot be used to sign in here.");
    }
    return out;
}

}  // namespace qf::import_export
