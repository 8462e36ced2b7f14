// The vault's tamper-evident audit log: each event is chained to the one before it by a BLAKE3
// hash and, when the audit key is at hand, tagged with keyed BLAKE3 under it; the details that vary
// from one occurrence to the next are sealed.
//
// The audit key: callers pass the unlocked vault's "audit" domain key (VaultKeys' "audit" domain),
// or nullptr when no key is at hand, which is only while the vault is locked, for "unlock_failed".
// Without a key an event gets no tag and its details are dropped unstored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/audit_details.hpp"
#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "src/audit/events.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::audit {

// Listed events and verification results are the view types of the command interface:
// AuditEventView {id, seq, eventType, severity, summary, detail (the opened details as compact JSON),
// recordId, createdAt} and AuditVerification {ok, eventsChecked, firstBrokenSeq}.
using qf::AuditEventView;
using qf::AuditVerification;

// The text of the first event's previous hash.
inline constexpr std::string_view genesis = "genesis";

// The details of one event: the compact JSON of a type of contracts/audit_details.hpp.
struct Details {
    template <class T>
    explicit Details(const T& value) : json(contracts::to_json(value)) {}
    std::string json;
};

// The log of one vault as a writer reaches it: the connection, the vault, the audit key (none only
// while the vault is locked, for "unlock_failed") and the device that acts, if any. The unlocked
// vault hands out its own (`UnlockedVault::audit_log`).
struct Log {
    database::Connection& db;
    std::string_view vault_id;
    const Key32* key = nullptr;
    std::optional<std::string_view> device_id = std::nullopt;
};

// One event: its type (which fixes its severity), its summary, the record concerned and the details.
// `summary` is a fixed sentence with nothing user-supplied in it; what varies goes into `details`.
struct Event {
    EventType type;
    std::string_view summary;
    std::optional<std::string_view> record_id = std::nullopt;
    std::optional<Details> details = std::nullopt;
};

// Appends the event after the vault's last. Runs inside the caller's transaction when one is open,
// otherwise in one of its own. With the key, the event is tagged (event_tag) and becomes the log's
// head: its seq and hash, tagged under the key, kept in "audit_head", so that events removed from
// the end are noticed. Before that the log's tail is checked against the head: it must end at the
// head, followed only by untagged failed unlocks. When it does not (events were cut from the end,
// or one was added that is not a failed unlock), the break is kept: the head is not moved over
// it, and an event after a cut is numbered after the head, so that the check goes on reporting the
// cut at its first missing seq. A head that is gone or does not verify is replaced by one that
// marks the seq after the tail as missing.
VaultResult<void> append(const Log& log, Event event);

// Makes the log's last event its head, provided the whole log verifies: for a log that arrived
// complete through an authenticated channel without its head (the rows of a restored backup).
// A log that does not verify keeps no head, so its next event marks the break.
VaultResult<void> adopt_head(database::Connection& db, std::string_view vault_id, const Key32& audit_key);

// What of an event its hash covers, borrowed.
struct HashedEvent {
    std::string_view vault_id;
    std::int64_t seq = 0;
    std::string_view event_type;
    std::string_view severity;
    std::string_view summary;
    std::string_view created_at;
    std::string_view details_text;  // Base64 of the sealed details, or empty
    std::string_view previous_hash;
};

// The bytes both the hash and the tag cover: the associated-data encoding of ("audit", vault id),
// ("seq", decimal), ("type"), ("severity"), ("summary"), ("at", created_at), ("details", Base64 of
// the sealed details or empty), ("prev", previous hash).
Bytes event_hash_input(const HashedEvent& event);

// The tag of an event under the audit key: keyed BLAKE3 over its hash and the columns the hash
// does not cover (id, device id, record id), as "2:" and the hex text.
std::string event_tag(const Key32& audit_key, std::string_view event_hash, std::string_view id,
                      std::optional<std::string_view> device_id, std::optional<std::string_view> record_id);

// Newest first; the limit is clamped to 1..500 and the offset to 0 or more. With the key, sealed
// details are opened; details that do not open leave `detail` empty.
VaultResult<std::vector<AuditEventView>> list(database::Connection& db, std::string_view vault_id,
                                              const Key32* audit_key, std::int64_t limit, std::int64_t offset);

// Walks the chain from the first event and reports where it first breaks. With the key, every
// event but "unlock_failed" must carry a valid tag, an untagged "unlock_failed" must lie at or
// before the head, and the log must reach the head and match it; a log cut short, or one that
// skips past its head, is broken at the first missing seq. A broken chain is a result, not an error.
VaultResult<AuditVerification> verify(database::Connection& db, std::string_view vault_id, const Key32* audit_key);

}  // namespace qf::audit
