/*
 * Decrypts the vault's password-bearing records into plain entries for the health checks, and
 * reduces a URL to a short site label. For each record id the record key is unwrapped, the title
 * and date are taken from the search index, and the fields are read and opened into the entry's
 * slots.
 */
#include "src/health/credentials.hpp"

#include "src/records/records.hpp"
#include "base/unicode.hpp"
#include "src/vault/vault.hpp"

namespace qf::health {
namespace {

// Opens one field value into `slot` unless the slot is already filled; a value that does not open,
// or is empty, leaves it empty.
template <class Slot>
void fill_slot(Slot& slot, const Key32& key, std::string_view vault_id, std::string_view record_id,
               const records::SealedField& field) {
    // The first value that opens and is not empty wins. An empty one leaves the slot free, so a
    // later field of the same kind can still fill it.
    if (slot) return;
    auto value = records::open_field(key, vault_id, record_id, field.id, records::FieldPart::Value, field.value);
    if (!value || value->empty()) return;
    // A password stays in secret storage by being moved; usernames and URLs become ordinary
    // strings.
    if constexpr (std::is_same_v<typename Slot::value_type, SecretString>) {
        slot = std::move(*value);
    } else {
        slot = std::string(value->view());
    }
}

}  // namespace

VaultResult<std::vector<CredentialEntry>> collect_credentials(vault::UnlockedVault& vault) {
    static constexpr std::string_view kTypes[] = {"login", "api_credential", "database_credential", "wifi_credential",
                                                  "server_credential"};
    auto ids = records::untrashed_record_ids_of_types(vault.conn, vault.vault_id, kTypes);
    if (!ids) return tl::unexpected(ids.error());

    auto reader = records::FieldReader::prepare(vault.conn);
    if (!reader) return tl::unexpected(reader.error());

    std::vector<CredentialEntry> entries;
    entries.reserve(ids->size());
    for (std::string& id : *ids) {
        auto key = records::unwrap_record_key(vault, id);
        if (!key) {
            // A key that does not unwrap skips the record; a failing query fails the run.
            if (key.error().code() == ErrorCode::Internal) return tl::unexpected(key.error());
            continue;
        }
        const search::Doc* doc = records::indexed_entry(vault, id);
        if (doc == nullptr) continue;

        // The id is moved away here, so the key and index lookups must come before this line, and
        // later code uses entry.record_id.
        CredentialEntry entry{std::move(id), doc->summary.title, doc->summary.updatedAt, {}, {}, {}, false};
        auto fields = reader->read(entry.record_id);
        if (!fields) return tl::unexpected(fields.error());
        for (const records::SealedField& field : *fields) {
            const std::string& type = field.type;
            const bool username = type == "username", url = type == "url";
            const bool password = type == "password" || type == "concealed";
            // Only the field's presence is noted; the TOTP secret itself is not decrypted.
            if (type == "totp_secret") entry.has_totp = true;
            if (!username && !url && !password) continue;
            if (username) fill_slot(entry.username, *key, vault.vault_id, entry.record_id, field);
            if (url) fill_slot(entry.url, *key, vault.vault_id, entry.record_id, field);
            if (password) fill_slot(entry.password, *key, vault.vault_id, entry.record_id, field);
        }
        // An entry is kept even when no slot was filled, so callers must test for a password.
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> site_host(std::string_view url) {
    std::string_view host = unicode::trim(url);
    if (host.starts_with("https://")) {
        host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
        host.remove_prefix(7);
    }
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));
    if (host.starts_with("www.")) host.remove_prefix(4);

    const std::string lower = unicode::to_lower(host);
    std::string_view label = lower;
    // For "example.com" the part before the last dot is already the label, and a host without a
    // dot, such as "localhost", is used whole.
    if (const auto last = lower.rfind('.'); last != std::string::npos) {
        const std::string_view before = std::string_view(lower).substr(0, last);
        const auto previous = before.rfind('.');
        label = previous == std::string_view::npos ? before : before.substr(previous + 1);
    }
    // An empty label, as from ".com", must not be returned: analyze searches passwords for it, and
    // an empty text is found in every one.
    if (label.empty()) return std::nullopt;
    return std::string(label);
}

}  // namespace qf::health
