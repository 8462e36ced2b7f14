#include "src/health/credentials.hpp"

#include "crypto/aead.hpp"
#include "src/database/database.hpp"
#include "src/records/record_keys.hpp"
#include "base/unicode.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::health {
namespace {

// Opens one field value into `slot` unless the slot is already filled; a value that does not open,
// or is empty, leaves it empty.
template <class Slot>
void fill_slot(Slot& slot, const Key32& key, const Bytes& aad, const Bytes& stored) {
    if (slot) return;
    auto value = aead::open_str(key, aad, stored);
    if (!value || value->empty()) return;
    if constexpr (std::is_same_v<typename Slot::value_type, SecretString>) {
        slot = std::move(*value);
    } else {
        slot = std::string(value->view());
    }
}

}  // namespace

VaultResult<std::vector<CredentialEntry>> collect_credentials(vault::UnlockedVault& vault) {
    std::vector<std::string> ids;
    {
        auto select = database::Statement::prepare(
            vault.conn,
            "SELECT id FROM records WHERE vault_id = ?1 AND record_type IN ('login', 'api_credential', "
            "'database_credential', 'wifi_credential', 'server_credential') "
            "AND (trashed_at IS NULL OR trashed_at = '')");
        if (!select) return tl::unexpected(select.error());
        select->bind_text(1, vault.vault_id);
        for (;;) {
            auto row = select->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            ids.push_back(select->text(0));
        }
    }

    auto fields = database::Statement::prepare(
        vault.conn, "SELECT id, field_type, value_enc FROM record_fields WHERE record_id = ?1");
    if (!fields) return tl::unexpected(fields.error());

    std::vector<CredentialEntry> entries;
    entries.reserve(ids.size());
    for (std::string& id : ids) {
        auto key = records::unwrap_record_key(vault, id);
        if (!key) {
            // A key that does not unwrap skips the record; a failing query fails the run.
            if (key.error().code() == ErrorCode::Internal) return tl::unexpected(key.error());
            continue;
        }
        const search::Doc* doc = vault.index.find(id);
        if (doc == nullptr) continue;

        CredentialEntry entry{std::move(id), doc->summary.title, doc->summary.updatedAt, {}, {}, {}, false};
        fields->reset();
        fields->bind_text(1, entry.record_id);
        for (;;) {
            auto row = fields->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            const std::string type = fields->text(1);
            const bool username = type == "username", url = type == "url";
            const bool password = type == "password" || type == "concealed";
            if (type == "totp_secret") entry.has_totp = true;
            if (!username && !url && !password) continue;
            const Bytes aad = records::field_aad(vault.vault_id, entry.record_id, fields->text(0),
                                                 records::FieldPart::Value);
            const Bytes stored = fields->blob(2);
            if (username) fill_slot(entry.username, *key, aad, stored);
            if (url) fill_slot(entry.url, *key, aad, stored);
            if (password) fill_slot(entry.password, *key, aad, stored);
        }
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
    if (const auto last = lower.rfind('.'); last != std::string::npos) {
        const std::string_view before = std::string_view(lower).substr(0, last);
        const auto previous = before.rfind('.');
        label = previous == std::string_view::npos ? before : before.substr(previous + 1);
    }
    if (label.empty()) return std::nullopt;
    return std::string(label);
}

}  // namespace qf::health
