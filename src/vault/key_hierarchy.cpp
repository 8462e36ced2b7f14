/*
 * Creates, stores, loads and re-wraps the domain keys of a vault, which rest in domain_keys sealed
 * under the master key. make_domain_keys draws random keys, store_domain_keys writes them as
 * version 1, and load_domain_keys opens the newest live version of each domain. rewrap_domain_keys
 * moves the live rows to a new master key without changing the domain keys, so data sealed under
 * them stays readable. Wrapping and unwrapping both take their context from domain_key_aad, so
 * vault, domain and version must be the same on both sides.
 */
#include "src/vault/key_hierarchy.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/aad.hpp"
#include "crypto/keys.hpp"
#include "base/uuid.hpp"

namespace qf::vault {
namespace {

// A Domain's numeric value is its index here, so enum and table must keep the same order. The
// texts are also stored in the rows and bound into each wrapped key; renaming one would cut off
// the keys already stored.
constexpr std::array<std::string_view, domain_count> kDomainTexts{
    "record_content", "record_metadata", "attachments", "search", "audit",
    "revisions",      "device",          "sync",        "backup", "emergency"};

// Matches exactly, case included. The index serves as Domain value, as position in keys_ and as
// bit in present_: "attachments" gives 2 for all three.
std::optional<std::size_t> slot_of(std::string_view text) noexcept {
    for (std::size_t i = 0; i < domain_count; ++i)
        if (kDomainTexts[i] == text) return i;
    return std::nullopt;
}

}  // namespace

// Needs a value below domain_count, as the cast indexes the table unchecked.
std::string_view domain_text(Domain domain) noexcept { return kDomainTexts[static_cast<std::size_t>(domain)]; }

std::optional<Domain> domain_from_text(std::string_view text) noexcept {
    const auto slot = slot_of(text);
    if (!slot) return std::nullopt;
    return static_cast<Domain>(*slot);
}

// A second insert for a domain replaces its key; an unknown domain changes nothing and returns
// false.
bool DomainKeys::insert(std::string_view domain, Key32 key) {
    const auto slot = slot_of(domain);
    if (!slot) return false;
    keys_[*slot] = std::move(key);
    present_.set(*slot);
    return true;
}

const Key32* DomainKeys::find(std::string_view domain) const noexcept {
    const auto slot = slot_of(domain);
    // Each slot holds a Key32 even when none was inserted, so the bit decides whether it counts.
    // Without this test an unset slot would pass for a real key.
    if (!slot || !present_.test(*slot)) return nullptr;
    return &keys_[*slot];
}

// Wipes the unset slots too, then drops the bits so that find returns null. Pointers handed out
// earlier now see wiped bytes.
void DomainKeys::clear() noexcept {
    for (Key32& key : keys_) secure_wipe(key.data(), Key32::size);
    present_.reset();
}

// Asking for a key that is not loaded is a programming error and ends the process.
// load_domain_keys returns a full set or an error, so its result meets this condition.
const Key32& VaultKeys::domain(Domain d) const {
    const Key32* key = domains.find(domain_text(d));
    if (key == nullptr) {
        std::fputs("all domain keys are loaded at unlock\n", stderr);
        std::abort();
    }
    return *key;
}

// Version 1 of "search" gives the pairs vault = the id, domain_key = search, v = 1. Changing a
// name or the decimal form would make stored keys fail to unwrap.
Bytes domain_key_aad(std::string_view vault_id, std::string_view domain, std::uint32_t version) {
    const std::string v = std::to_string(version);
    return aad::context({{"vault", vault_id}, {"domain_key", domain}, {"v", v}});
}

DomainKeys make_domain_keys() {
    DomainKeys out;
    for (Domain d : all_domains) out.insert(domain_text(d), Key32::random());
    return out;
}

// Runs best inside the caller's transaction: a failure partway leaves the rows already inserted.
// The version is written as 1 in the SQL and again in the context below, and the two must change
// together.
VaultResult<void> store_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& master,
                                    const DomainKeys& domains, std::string_view created_at) {
    auto insert = database::Statement::prepare(
        db, "INSERT INTO domain_keys (id, vault_id, domain, version, wrapped_key, created_at, retired_at) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?5, NULL)");
    if (!insert) return tl::unexpected(insert.error());
    for (Domain d : all_domains) {
        const std::string_view text = domain_text(d);
        const Key32* key = domains.find(text);
        if (key == nullptr) return tl::unexpected(VaultError::internal("missing domain key " + std::string(text)));
        auto wrapped = keys::wrap_key(master, *key, domain_key_aad(vault_id, text, 1));
        if (!wrapped) return tl::unexpected(errors::from_crypto(wrapped.error()));
        insert->reset();
        insert->bind_text(1, uuid::new_v4_string())
            .bind_text(2, vault_id)
            .bind_text(3, text)
            .bind_blob(4, keys::wrapped_to_bytes(*wrapped))
            .bind_text(5, created_at);
        if (auto r = insert->run(); !r) return r;
    }
    return {};
}

VaultResult<DomainKeys> load_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& master) {
    auto select = database::Statement::prepare(
        db, "SELECT wrapped_key, version FROM domain_keys WHERE vault_id = ?1 AND domain = ?2 AND retired_at IS NULL "
            "ORDER BY version DESC LIMIT 1");
    if (!select) return tl::unexpected(select.error());
    // On every failure below `out` goes out of scope, which wipes the keys opened so far.
    DomainKeys out;
    for (Domain d : all_domains) {
        const std::string_view text = domain_text(d);
        // LIMIT 1 is stepped once, which leaves the statement on its row; the reset frees it for
        // the next domain's bindings.
        select->reset();
        select->bind_text(1, vault_id).bind_text(2, text);
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        // A vault must have a live key for every domain, so a missing row counts as corruption and
        // no partial set is returned.
        if (!*row) return tl::unexpected(VaultError::vault_corrupt("missing domain key " + std::string(text)));
        auto wrapped = keys::wrapped_from_bytes(select->blob(0));
        if (!wrapped) return tl::unexpected(VaultError::vault_corrupt("domain key parse"));
        const std::int64_t version = select->int64(1);
        // A version outside the field's range cannot have been written by us, so nothing opens.
        if (version < 0 || version > UINT32_MAX)
            return tl::unexpected(VaultError::vault_corrupt("domain key unwrap " + std::string(text)));
        // The context uses the version read from the row, so a wrapped key copied to another
        // domain or version does not open.
        auto key = keys::unwrap_key(master, *wrapped, domain_key_aad(vault_id, text, static_cast<std::uint32_t>(version)));
        if (!key) return tl::unexpected(VaultError::vault_corrupt("domain key unwrap " + std::string(text)));
        out.insert(text, std::move(*key));
    }
    return out;
}

namespace {

// The version stays as the signed 64-bit value of the column so that rewrap can check its range
// before narrowing it.
struct DomainKeyRow {
    std::string id;
    std::string domain;
    std::int64_t version = 0;
    Bytes wrapped;
};

// Takes every live version, not just the newest, and reads them all before rewrap_domain_keys
// starts updating the same table.
VaultResult<std::vector<DomainKeyRow>> live_domain_keys(database::Connection& db, std::string_view vault_id) {
    auto select = database::Statement::prepare(db,
                                               "SELECT id, domain, version, wrapped_key FROM domain_keys WHERE "
                                               "vault_id = ?1 AND retired_at IS NULL");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault_id);
    std::vector<DomainKeyRow> rows;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return rows;
        rows.push_back({select->text(0), select->text(1), select->int64(2), select->blob(3)});
    }
}

// The row's own key, opened under the current master key and sealed again under the new one. Each
// live version is re-wrapped with its own key: an older version still protects what was sealed
// under it, so handing it the newest version's key would lose that data.
VaultResult<Bytes> rewrap(const DomainKeyRow& row, std::string_view vault_id, const Key32& old_master,
                          const Key32& new_master) {
    // The query does not filter by domain, so an unfamiliar text can turn up here. It stops the
    // change instead of leaving a row behind under the old master key.
    if (!domain_from_text(row.domain))
        return tl::unexpected(VaultError::vault_corrupt("unknown domain " + row.domain));
    if (row.version < 0 || row.version > UINT32_MAX)
        return tl::unexpected(VaultError::vault_corrupt("domain key unwrap " + row.domain));
    // The range check makes this cast exact; without it 4294967297 would become 1. Domain and
    // version do not change, so the same context opens the old wrapping and seals the new one.
    const Bytes aad = domain_key_aad(vault_id, row.domain, static_cast<std::uint32_t>(row.version));
    auto wrapped = keys::wrapped_from_bytes(row.wrapped);
    if (!wrapped) return tl::unexpected(VaultError::vault_corrupt("domain key parse"));
    auto key = keys::unwrap_key(old_master, *wrapped, aad);
    if (!key) return tl::unexpected(VaultError::vault_corrupt("domain key unwrap " + row.domain));
    auto fresh = keys::wrap_key(new_master, *key, aad);
    if (!fresh) return tl::unexpected(errors::from_crypto(fresh.error()));
    return keys::wrapped_to_bytes(*fresh);
}

}  // namespace

// Must run inside the caller's transaction, rolled back on error: a failure partway would leave
// some rows under the new master key and the rest under the old one. A vault with no live rows
// succeeds unchanged.
VaultResult<void> rewrap_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& old_master,
                                     const Key32& new_master) {
    auto rows = live_domain_keys(db, vault_id);
    if (!rows) return tl::unexpected(rows.error());
    auto update = database::Statement::prepare(db, "UPDATE domain_keys SET wrapped_key = ?2 WHERE id = ?1");
    if (!update) return tl::unexpected(update.error());
    for (const DomainKeyRow& row : *rows) {
        auto wrapped = rewrap(row, vault_id, old_master, new_master);
        if (!wrapped) return tl::unexpected(wrapped.error());
        update->reset();
        update->bind_text(1, row.id).bind_blob(2, *wrapped);
        if (auto r = update->run(); !r) return r;
    }
    return {};
}

}  // namespace qf::vault
