// Bitwarden's unencrypted JSON export. Logins become login drafts; every other item becomes a
// secure note that keeps its data (card, identity, SSH key, custom fields, any login values) as
// fields, so nothing the file holds is dropped unseen.
#include <map>
#include <string>
#include <utility>

#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "src/import_export/import_export.hpp"

namespace qf::import_export {
namespace {

using OptS = std::optional<SecretString>;

constexpr std::size_t max_items = 100'000;
// The file is outside input: its document is read with a cap on values. An exported login with one
// address holds about 25 (keys not counted); the cap leaves room for the most items a file may hold
// at more than twice that, and refuses a file made of little else than tiny values before it is
// built.
constexpr std::size_t max_values = max_items * 64;

struct BwUri {
    OptS uri;
};
struct BwLogin {
    OptS username, password, totp;
    std::vector<BwUri> uris;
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
    std::optional<BwLogin> login;
    std::vector<BwField> fields;
    std::optional<BwCard> card;
    std::optional<BwIdentity> identity;
    std::optional<BwSshKey> sshKey;
};
struct BwExport {
    std::vector<BwItem> items;
};

// Objects only: the array form the generic tables also read is no Bitwarden shape.
template <class T>
json::ReadFn<T> object_of(const json::Struct<T>& table) {
    return [&table](const json::Value& v, T& out) -> json::Status {
        if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "struct " + table.name()));
        return table(v, out);
    };
}

template <class E>
json::ReadFn<std::vector<E>> list_of(json::ReadFn<E> inner) {
    return [inner = std::move(inner)](const json::Value& v, std::vector<E>& out) -> json::Status {
        if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.items().size());
        for (std::size_t k = 0; k < v.items().size(); ++k) {
            E e{};
            if (auto st = inner(v.items()[k], e); !st) {
                json::detail::place_in_array(st.error(), v, k);
                return st;
            }
            out.push_back(std::move(e));
        }
        return {};
    };
}

// A list that may be absent (empty) but not null.
template <class T, class E>
json::Field<T> list_field(std::string name, std::vector<E> T::*member, json::ReadFn<E> inner) {
    auto read = list_of<E>(std::move(inner));
    return {std::move(name), true,
            [member, read = std::move(read)](const json::Value& v, T& out) { return read(v, out.*member); },
            [member](T& out) { (out.*member).clear(); }};
}

template <class T>
json::Field<T> text(std::string name, OptS T::*member) {
    return json::optional_field(std::move(name), member, json::ReadFn<SecretString>(json::read_secret_string));
}

const json::Struct<BwUri>& uri_table() {
    static const json::Struct<BwUri> t{"BwUri", {text("uri", &BwUri::uri)}};
    return t;
}
const json::Struct<BwLogin>& login_table() {
    static const json::Struct<BwLogin> t{
        "BwLogin",
        {text("username", &BwLogin::username), text("password", &BwLogin::password), text("totp", &BwLogin::totp),
         list_field("uris", &BwLogin::uris, object_of(uri_table()))}};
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
const json::Struct<BwItem>& item_table() {
    static const json::Struct<BwItem> t{
        "BwItem",
        {json::field("type", &BwItem::type, json::ReadFn<std::int64_t>(json::read_i64)),
         text("name", &BwItem::name), text("notes", &BwItem::notes),
         json::optional_field("login", &BwItem::login, object_of(login_table())),
         list_field("fields", &BwItem::fields, object_of(field_table())),
         json::optional_field("card", &BwItem::card, object_of(card_table())),
         json::optional_field("identity", &BwItem::identity, object_of(identity_table())),
         json::optional_field("sshKey", &BwItem::sshKey, object_of(ssh_table()))}};
    return t;
}
const json::Struct<BwExport>& export_table() {
    static const json::Struct<BwExport> t{"BwExport",
                                          {json::field("items", &BwExport::items, list_of(object_of(item_table())))}};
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

// Custom fields with a name; hidden ones as concealed values.
void custom_fields(const BwItem& item, std::vector<ExtraField>& out) {
    for (const BwField& f : item.fields) {
        if (!f.name) continue;
        const bool hidden = f.type && *f.type == 1;
        add(out, f.value, f.name->view(), hidden ? "concealed" : "text", hidden);
    }
}

std::string kind_name(std::int64_t type, bool plural) {
    switch (type) {
        case 1: return plural ? "logins without login data" : "login without login data";
        case 2: return plural ? "secure notes" : "secure note";
        case 3: return plural ? "cards" : "card";
        case 4: return plural ? "identities" : "identity";
        case 5: return plural ? "SSH keys" : "SSH key";
        default: return (plural ? "items of type " : "item of type ") + std::to_string(type);
    }
}

}  // namespace

VaultResult<Parsed> parse_bitwarden(ByteView content) {
    json::ParseOptions options;
    options.max_values = max_values;
    auto doc = export_table().read_document(as_text(content), options);
    if (!doc) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "bitwarden json: " + doc.error()));
    if (doc->items.size() > max_items) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "too many items"));

    Parsed out;
    out.drafts.reserve(doc->items.size());
    std::map<std::int64_t, std::size_t> converted;
    for (const BwItem& item : doc->items) {
        std::string title = item.name ? std::string(item.name->view()) : std::string("Imported item");
        std::optional<std::string_view> username, password, totp, url;
        if (item.login) {
            username = view(item.login->username);
            password = view(item.login->password);
            totp = view(item.login->totp);
            for (const BwUri& u : item.login->uris) {
                if (u.uri) {
                    url = u.uri->view();
                    break;
                }
            }
        }
        std::vector<ExtraField> extras;
        const bool is_login = item.type == 1 && item.login.has_value();
        if (!is_login) kind_fields(item, extras);
        custom_fields(item, extras);
        records::RecordDraft d = login_draft(std::move(title), username, password, url, totp, view(item.notes), extras);
        if (!is_login) {
            d.recordType = "secure_note";
            ++converted[item.type];
        }
        out.drafts.push_back(std::move(d));
    }
    if (!converted.empty()) {
        std::size_t total = 0;
        std::string kinds;
        for (const auto& [type, count] : converted) {
            total += count;
            if (!kinds.empty()) kinds += ", ";
            kinds += std::to_string(count) + " " + kind_name(type, count != 1);
        }
        out.warnings.push_back(std::to_string(total) +
                               (total == 1 ? " item that is not a login was imported as a secure note"
                                           : " items that are not logins were imported as secure notes") +
                               ", with their data kept as fields: " + kinds + ".");
    }
    return out;
}

}  // namespace qf::import_export
