// The middle of the key hierarchy: ten domain keys, each wrapped under the vault's master key, and
// the unlocked keys of an open vault.
//
//   auto domains = qf::vault::load_domain_keys(db, vault_id, master);   // at unlock
//   VaultKeys keys{std::move(master), std::move(*domains)};
//   const Key32& k = keys.domain(Domain::RecordMetadata);                // never a copy
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::vault {

// The ten key domains, in the fixed order of creation, loading and lookup by index.
enum class Domain : std::uint8_t {
    RecordContent,
    RecordMetadata,
    Attachments,
    Search,
    Audit,
    Revisions,
    Device,
    Sync,
    Backup,
    Emergency,
};
inline constexpr std::size_t domain_count = 10;

inline constexpr std::array<Domain, domain_count> all_domains{
    Domain::RecordContent, Domain::RecordMetadata, Domain::Attachments, Domain::Search, Domain::Audit,
    Domain::Revisions,     Domain::Device,         Domain::Sync,        Domain::Backup, Domain::Emergency};

// The text that names a domain in storage and in associated data ("record_content" ...).
std::string_view domain_text(Domain domain) noexcept;
std::optional<Domain> domain_from_text(std::string_view text) noexcept;

// The unwrapped domain keys, looked up by domain text. The keys are held inline (not on the heap),
// so that releasing the owner wipes every byte of them in place.
class DomainKeys {
public:
    DomainKeys() = default;
    // A moved-from map is empty (its keys are wiped by the move).
    DomainKeys(DomainKeys&& other) noexcept
        : keys_(std::move(other.keys_)), present_(std::exchange(other.present_, {})) {}
    DomainKeys& operator=(DomainKeys&& other) noexcept {
        keys_ = std::move(other.keys_);
        present_ = std::exchange(other.present_, {});
        return *this;
    }

    // Stores (or replaces) the key of a known domain text; false for an unknown text.
    bool insert(std::string_view domain, Key32 key);
    const Key32* find(std::string_view domain) const noexcept;
    std::size_t size() const noexcept { return present_.count(); }
    // Wipes every key and empties the map.
    void clear() noexcept;

private:
    std::array<Key32, domain_count> keys_{};
    std::bitset<domain_count> present_{};
};

// The unlocked keys of one vault: the master key and the ten domain keys.
struct VaultKeys {
    Key32 master{};
    DomainKeys domains{};

    // The key of `domain`, borrowed. Every domain is present in the keys of a created or unlocked
    // vault; an absent one is a programming error that stops the process.
    const Key32& domain(Domain domain) const;
};

// Associated data of a wrapped domain key: ("vault", id), ("domain_key", domain), ("v", version).
Bytes domain_key_aad(std::string_view vault_id, std::string_view domain, std::uint32_t version);

// Ten fresh random keys, one per domain (vault creation).
DomainKeys make_domain_keys();

// Wraps each domain key under the master key and inserts its row (version 1, fresh id,
// `created_at`), in domain order, into the caller's transaction.
VaultResult<void> store_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& master,
                                    const DomainKeys& domains, std::string_view created_at);

// Unwraps the newest live version of every domain key. Reads only. Fails at the first domain that
// is missing ("missing domain key <d>"), unreadable ("domain key parse") or does not open under
// this master key ("domain key unwrap <d>"), all "VAULT_CORRUPT"; keys already opened are wiped.
VaultResult<DomainKeys> load_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& master);

// Re-wraps every live domain key row (each version with its own key) from `old_master` under
// `new_master`, into the caller's transaction. A row of an unknown domain, or one that does not
// parse or open, fails with VAULT_CORRUPT before the row is written.
VaultResult<void> rewrap_domain_keys(database::Connection& db, std::string_view vault_id, const Key32& old_master,
                                     const Key32& new_master);

}  // namespace qf::vault
