#include "src/audit/audit.hpp"
#include "base/clock.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "base/uuid.hpp"

namespace qf::audit {
namespace {

Bytes details_aad(std::string_view vault_id, std::int64_t seq) {
    const std::string seq_text = std::to_string(seq);
    return aad::context({{"vault", vault_id}, {"audit_seq", seq_text}});
}

std::string details_text(const std::optional<Bytes>& details_enc) {
    return details_enc ? b64::serialize(*details_enc) : std::string();
}

bool tags_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The tag form that covers every column; tags without the prefix cover the hash input only (events
// written before it existed) and are still checked as such.
constexpr std::string_view full_tag_prefix = "2:";

std::string head_tag(const Key32& key, std::string_view vault_id, std::int64_t seq, std::string_view event_hash) {
    const std::string seq_text = std::to_string(seq);
    return hashes::keyed_fingerprint(
        key, aad::context({{"audit_head", vault_id}, {"seq", seq_text}, {"hash", event_hash}}));
}

struct Head {
    std::int64_t seq = 0;
    std::string event_hash, tag;
};

VaultResult<std::optional<Head>> read_head(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(db, "SELECT seq, event_hash, head_mac FROM audit_head WHERE vault_id = ?1");
    if (!st) return tl::unexpected(std::move(st.error()));
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Head>{};
    return std::optional<Head>(Head{st->int64(0), st->text(1), st->text(2)});
}

VaultResult<void> write_head(database::Connection& db, std::string_view vault_id, const Key32& key, std::int64_t seq,
                             std::string_view event_hash) {
    auto st = database::Statement::prepare(
        db, "INSERT INTO audit_head (vault_id, seq, event_hash, head_mac) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(vault_id) DO UPDATE SET seq = excluded.seq, event_hash = excluded.event_hash, "
            "head_mac = excluded.head_mac");
    if (!st) return tl::unexpected(std::move(st.error()));
    st->bind_text(1, vault_id).bind_int(2, seq).bind_text(3, event_hash).bind_text(4, head_tag(key, vault_id, seq, event_hash));
    return st->run();
}

}  // namespace

std::string event_tag(const Key32& audit_key, std::string_view event_hash, std::string_view id,
                      std::optional<std::string_view> device_id, std::optional<std::string_view> record_id) {
    // A column that is NULL and one that holds the empty text must not tag alike.
    const std::string_view device_key = device_id ? "device" : "no_device";
    const std::string_view record_key = record_id ? "record" : "no_record";
    const Bytes input = aad::context({{"audit_event", event_hash},
                                      {"id", id},
                                      {device_key, device_id.value_or("")},
                                      {record_key, record_id.value_or("")}});
    return std::string(full_tag_prefix) + hashes::keyed_fingerprint(audit_key, input);
}

Bytes event_hash_input(const HashedEvent& event) {
    const std::string seq_text = std::to_string(event.seq);
    return aad::context({{"audit", event.vault_id},
                         {"seq", seq_text},
                         {"type", event.event_type},
                         {"severity", event.severity},
                         {"summary", event.summary},
                         {"at", event.created_at},
                         {"details", event.details_text},
                         {"prev", event.previous_hash}});
}

namespace {

struct Tail {
    std::int64_t seq = 0;
    std::string event_hash;
};

// The vault's last event, or none. The read is finished before anything is inserted: a statement
// left open would hold a read snapshot, and the insert could then only fail at once instead of
// waiting its turn.
VaultResult<std::optional<Tail>> read_tail(database::Connection& db, std::string_view vault_id) {
    auto last = database::Statement::prepare(
        db, "SELECT seq, event_hash FROM audit_events WHERE vault_id = ?1 ORDER BY seq DESC LIMIT 1");
    if (!last) return tl::unexpected(std::move(last.error()));
    last->bind_text(1, vault_id);
    auto row = last->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Tail>{};
    return std::optional<Tail>(Tail{last->int64(0), last->text(1)});
}

// Whether any event of the vault carries the tag form that only a log with a head has.
VaultResult<bool> has_full_tags(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, "SELECT 1 FROM audit_events WHERE vault_id = ?1 AND substr(event_mac, 1, 2) = ?2 LIMIT 1");
    if (!st) return tl::unexpected(std::move(st.error()));
    st->bind_text(1, vault_id).bind_text(2, full_tag_prefix);
    auto row = st->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    return *row;
}

// Whether the events from the head's seq on are the head's own event followed only by untagged
// failed unlocks (written while the vault was locked, before the head could move).
VaultResult<bool> ends_at_head(database::Connection& db, std::string_view vault_id, const Head& head) {
    auto st = database::Statement::prepare(
        db, "SELECT seq, event_type, event_hash, event_mac IS NULL FROM audit_events "
            "WHERE vault_id = ?1 AND seq >= ?2 ORDER BY seq ASC");
    if (!st) return tl::unexpected(std::move(st.error()));
    st->bind_text(1, vault_id).bind_int(2, head.seq);
    std::int64_t expected = head.seq;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) return expected > head.seq;
        const bool fits = st->int64(0) == expected &&
                          (expected == head.seq ? st->text(2) == head.event_hash
                                                : st->int64(3) != 0 && st->text(1) == events::unlock_failed.type);
        if (!fits) return false;
        ++expected;
    }
}

// Where a tagged event goes: its seq, and what becomes of the head.
struct Placement {
    std::int64_t seq = 1;
    bool moves_head = true;
    // A head to write that marks this seq as missing (a cut whose head went with it).
    std::optional<std::int64_t> pin;
};

VaultResult<Placement> place_tagged(database::Connection& db, std::string_view vault_id, const Key32& key,
                                    const std::optional<Tail>& tail) {
    const std::int64_t next = tail ? tail->seq + 1 : 1;
    auto head = read_head(db, vault_id);
    if (!head) return tl::unexpected(std::move(head.error()));
    if (*head && tags_equal(head_tag(key, vault_id, (*head)->seq, (*head)->event_hash), (*head)->tag)) {
        const Head& h = **head;
        // Cut from the end: the event goes after the head, leaving the gap where the cut was.
        if (h.seq >= next) {
            if (h.seq == INT64_MAX) return tl::unexpected(VaultError::vault_corrupt("audit sequence out of range"));
            return Placement{h.seq + 1, false, std::nullopt};
        }
        // Mostly the head is the tail itself; otherwise only failed unlocks may follow it.
        if (tail && h.seq == tail->seq) return Placement{next, tail->event_hash == h.event_hash, std::nullopt};
        auto intact = ends_at_head(db, vault_id, h);
        if (!intact) return tl::unexpected(std::move(intact.error()));
        return Placement{next, *intact, std::nullopt};
    }
    if (!*head) {
        // A log without a head is whole when it never had one: empty, or older than the head.
        auto tagged = has_full_tags(db, vault_id);
        if (!tagged) return tl::unexpected(std::move(tagged.error()));
        if (!*tagged) return Placement{next, true, std::nullopt};
    }
    // The head is gone or does not verify: how far the log reached is lost, so the seq after its
    // tail is marked missing and the event follows that gap.
    if (next == INT64_MAX) return tl::unexpected(VaultError::vault_corrupt("audit sequence out of range"));
    return Placement{next + 1, false, next};
}

}  // namespace

VaultResult<void> append(const Log& log, Event event) {
    database::Connection& db = log.db;
    const std::string_view vault_id = log.vault_id;
    // The event and the head it moves are written together: inside the caller's transaction, or
    // in one of their own.
    std::optional<database::Transaction> own;
    if (!database::in_transaction(db)) {
        auto tx = database::Transaction::begin(db);
        if (!tx) return tl::unexpected(std::move(tx.error()));
        own.emplace(std::move(*tx));
    }
    auto tail = read_tail(db, vault_id);
    if (!tail) return tl::unexpected(std::move(tail.error()));
    if (*tail && (*tail)->seq == INT64_MAX) return tl::unexpected(VaultError::vault_corrupt("audit sequence out of range"));
    const std::string previous = *tail ? (*tail)->event_hash : std::string(genesis);
    Placement placed{*tail ? (*tail)->seq + 1 : 1, false, std::nullopt};
    if (log.key != nullptr) {
        auto found = place_tagged(db, vault_id, *log.key, *tail);
        if (!found) return tl::unexpected(std::move(found.error()));
        placed = *found;
    }
    const std::int64_t seq = placed.seq;

    const std::string created_at = clock::now_rfc3339();

    std::optional<Bytes> details_enc;
    if (log.key != nullptr && event.details) {
        SecretString text(std::move(event.details->json));
        auto sealed = aead::seal_str(*log.key, details_aad(vault_id, seq), text);
        if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
        details_enc = std::move(*sealed);
    }

    const std::string details = details_text(details_enc);
    const Bytes input = event_hash_input(
        {vault_id, seq, event.type.type, event.type.severity, event.summary, created_at, details, previous});
    const std::string event_hash = hashes::blake3_hex(input);
    const std::string id = uuid::new_v4_string();
    std::optional<std::string> event_mac;
    if (log.key != nullptr) event_mac = event_tag(*log.key, event_hash, id, log.device_id, event.record_id);

    auto insert = database::Statement::prepare(
        db,
        "INSERT INTO audit_events (id, vault_id, seq, event_type, severity, device_id, record_id, summary, "
        "details_enc, previous_event_hash, event_hash, created_at, event_mac) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, id)
        .bind_text(2, vault_id)
        .bind_int(3, seq)
        .bind_text(4, event.type.type)
        .bind_text(5, event.type.severity);
    if (log.device_id) {
        insert->bind_text(6, *log.device_id);
    } else {
        insert->bind_null(6);
    }
    if (event.record_id) {
        insert->bind_text(7, *event.record_id);
    } else {
        insert->bind_null(7);
    }
    insert->bind_text(8, event.summary)
        .bind_opt_blob(9, details_enc)
        .bind_text(10, previous)
        .bind_text(11, event_hash)
        .bind_text(12, created_at)
        .bind_opt_text(13, event_mac);
    if (auto r = insert->run(); !r) return r;
    // Only a tagged event on an unbroken log moves the head: the head says how far the log is proven.
    if (placed.moves_head) {
        if (auto r = write_head(db, vault_id, *log.key, seq, event_hash); !r) return r;
    } else if (placed.pin) {
        if (auto r = write_head(db, vault_id, *log.key, *placed.pin, ""); !r) return r;
    }
    if (own) return own->commit();
    return {};
}

VaultResult<std::vector<AuditEventView>> list(database::Connection& db, std::string_view vault_id,
                                              const Key32* audit_key, std::int64_t limit, std::int64_t offset) {
    limit = std::clamp<std::int64_t>(limit, 1, 500);
    offset = std::max<std::int64_t>(offset, 0);
    auto stmt = database::Statement::prepare(
        db,
        "SELECT id, seq, event_type, severity, summary, details_enc, record_id, created_at FROM audit_events "
        "WHERE vault_id = ?1 ORDER BY seq DESC LIMIT ?2 OFFSET ?3");
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, vault_id).bind_int(2, limit).bind_int(3, offset);

    std::vector<AuditEventView> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) break;
        AuditEventView view;
        view.id = stmt->text(0);
        view.seq = stmt->int64(1);
        view.eventType = stmt->text(2);
        view.severity = stmt->text(3);
        view.summary = stmt->text(4);
        if (audit_key != nullptr && !stmt->is_null(5)) {
            // Details that do not open (wrong key, damage) are left out; the event is still listed.
            auto opened = aead::open_str(*audit_key, details_aad(vault_id, view.seq), stmt->blob(5));
            if (opened) view.detail = std::string(opened->view());
        }
        view.recordId = stmt->opt_text(6);
        view.createdAt = stmt->text(7);
        out.push_back(std::move(view));
    }
    return out;
}

namespace {

// The walk of the chain from the first event, against the head when one is given.
struct Walk {
    AuditVerification result;
    std::int64_t next_seq = 1;
    std::string last_hash{genesis};
    bool saw_full_tag = false;
};

VaultResult<Walk> walk(database::Connection& db, std::string_view vault_id, const Key32* audit_key,
                       const std::optional<Head>& head, bool head_valid) {
    auto stmt = database::Statement::prepare(
        db,
        "SELECT seq, event_type, severity, summary, details_enc, previous_event_hash, event_hash, created_at, "
        "event_mac, id, device_id, record_id FROM audit_events WHERE vault_id = ?1 ORDER BY seq ASC");
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, vault_id);

    Walk w;
    w.result.ok = true;
    for (;;) {
        auto row = stmt->step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) break;
        const std::int64_t seq = stmt->int64(0);
        const std::string event_type = stmt->text(1);
        const std::string previous = stmt->text(5);
        const std::string event_hash = stmt->text(6);

        std::optional<std::int64_t> broken;
        if (seq != w.next_seq && head && w.next_seq <= head->seq && seq > head->seq) {
            // The log skips past its head: the events between were cut, from the first missing one on.
            broken = w.next_seq;
        } else if (seq != w.next_seq || previous != w.last_hash) {
            broken = seq;
        } else {
            const std::string severity = stmt->text(2), summary = stmt->text(3), at = stmt->text(7);
            const std::string details = details_text(stmt->opt_blob(4));
            const Bytes input =
                event_hash_input({vault_id, seq, event_type, severity, summary, at, details, previous});
            bool passed = hashes::blake3_hex(input) == event_hash;
            if (passed && audit_key != nullptr) {
                if (stmt->is_null(8)) {
                    // An untagged event is proven only by a tagged head at or after it: one after
                    // the head could have been added by anyone who can write the file.
                    passed = event_type == events::unlock_failed.type && (!head || seq <= head->seq);
                } else if (const std::string tag = stmt->text(8); tag.starts_with(full_tag_prefix)) {
                    w.saw_full_tag = true;
                    const std::optional<std::string> device = stmt->opt_text(10), record = stmt->opt_text(11);
                    passed = tags_equal(event_tag(*audit_key, event_hash, stmt->text(9), device, record), tag);
                } else {
                    passed = tags_equal(hashes::keyed_fingerprint(*audit_key, input), tag);
                }
            }
            if (passed && head && seq == head->seq) passed = head_valid && event_hash == head->event_hash;
            if (!passed) broken = seq;
        }
        if (broken) {
            w.result.ok = false;
            w.result.firstBrokenSeq = *broken;
            return w;
        }
        w.next_seq = seq + 1;
        w.last_hash = event_hash;
        ++w.result.eventsChecked;
    }
    return w;
}

}  // namespace

VaultResult<AuditVerification> verify(database::Connection& db, std::string_view vault_id, const Key32* audit_key) {
    std::optional<Head> head;
    if (audit_key != nullptr) {
        auto read = read_head(db, vault_id);
        if (!read) return tl::unexpected(std::move(read.error()));
        head = std::move(*read);
    }
    const bool head_valid =
        head && tags_equal(head_tag(*audit_key, vault_id, head->seq, head->event_hash), head->tag);
    auto walked = walk(db, vault_id, audit_key, head, head_valid);
    if (!walked) return tl::unexpected(std::move(walked.error()));
    AuditVerification& result = walked->result;
    if (!result.ok || audit_key == nullptr) return result;
    // Events removed from the end: the log stops before its head, or the head went with them.
    if ((head && (!head_valid || walked->next_seq <= head->seq)) || (!head && walked->saw_full_tag)) {
        result.ok = false;
        result.firstBrokenSeq = walked->next_seq;
    }
    return result;
}

VaultResult<void> adopt_head(database::Connection& db, std::string_view vault_id, const Key32& audit_key) {
    auto walked = walk(db, vault_id, &audit_key, std::nullopt, false);
    if (!walked) return tl::unexpected(std::move(walked.error()));
    if (!walked->result.ok || walked->next_seq == 1) return {};
    return write_head(db, vault_id, audit_key, walked->next_seq - 1, walked->last_hash);
}

}  // namespace qf::audit
