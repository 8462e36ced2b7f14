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

Bytes event_hash_input(std::string_view vault_id, std::int64_t seq, std::string_view event_type,
                       std::string_view severity, std::string_view summary, std::string_view created_at,
                       std::string_view details_text, std::string_view previous_hash) {
    const std::string seq_text = std::to_string(seq);
    return aad::context({{"audit", vault_id},
                         {"seq", seq_text},
                         {"type", event_type},
                         {"severity", severity},
                         {"summary", summary},
                         {"at", created_at},
                         {"details", details_text},
                         {"prev", previous_hash}});
}

VaultResult<void> append(const Log& log, Event event) {
    database::Connection& db = log.db;
    const std::string_view vault_id = log.vault_id;
    const Key32* audit_key = log.key;
    // The event and the head it moves are written together: inside the caller's transaction, or
    // in one of their own.
    std::optional<database::Transaction> own;
    if (!database::in_transaction(db)) {
        auto tx = database::Transaction::begin(db);
        if (!tx) return tl::unexpected(std::move(tx.error()));
        own.emplace(std::move(*tx));
    }
    std::int64_t seq = 1;
    std::string previous(genesis);
    {
        // The read is finished before the insert: a statement left open would hold a read
        // snapshot, and the insert could then only fail at once instead of waiting its turn.
        auto last = database::Statement::prepare(
            db, "SELECT seq, event_hash FROM audit_events WHERE vault_id = ?1 ORDER BY seq DESC LIMIT 1");
        if (!last) return tl::unexpected(std::move(last.error()));
        last->bind_text(1, vault_id);
        auto row = last->step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (*row) {
            if (last->int64(0) == INT64_MAX)
                return tl::unexpected(VaultError::vault_corrupt("audit sequence out of range"));
            seq = last->int64(0) + 1;
            previous = last->text(1);
        }
    }

    const std::string created_at = clock::now_rfc3339();

    std::optional<Bytes> details_enc;
    if (audit_key != nullptr && event.details) {
        SecretString text(std::move(event.details->json));
        auto sealed = aead::seal_str(*audit_key, details_aad(vault_id, seq), text);
        if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
        details_enc = std::move(*sealed);
    }

    const Bytes input = event_hash_input(vault_id, seq, event.type.type, event.type.severity, event.summary,
                                         created_at, details_text(details_enc), previous);
    const std::string event_hash = hashes::blake3_hex(input);
    const std::string id = uuid::new_v4_string();
    std::optional<std::string> event_mac;
    if (audit_key != nullptr) event_mac = event_tag(*audit_key, event_hash, id, log.device_id, event.record_id);

    auto insert = database::Statement::prepare(
        db,
        "INSERT INTO audit_events (id, vault_id, seq, event_type, severity, device_id, record_id, summary, "
        "details_enc, previous_event_hash, event_hash, created_at, event_mac) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!insert) return tl::unexpected(std::move(insert.error()));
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
    // Only a tagged event moves the head: the head says how far the log is proven.
    if (audit_key != nullptr) {
        if (auto r = write_head(db, vault_id, *audit_key, seq, event_hash); !r) return r;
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

VaultResult<AuditVerification> verify(database::Connection& db, std::string_view vault_id, const Key32* audit_key) {
    std::optional<Head> head;
    if (audit_key != nullptr) {
        auto read = read_head(db, vault_id);
        if (!read) return tl::unexpected(std::move(read.error()));
        head = std::move(*read);
    }
    const bool head_valid =
        head && tags_equal(head_tag(*audit_key, vault_id, head->seq, head->event_hash), head->tag);

    auto stmt = database::Statement::prepare(
        db,
        "SELECT seq, event_type, severity, summary, details_enc, previous_event_hash, event_hash, created_at, "
        "event_mac, id, device_id, record_id FROM audit_events WHERE vault_id = ?1 ORDER BY seq ASC");
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, vault_id);

    AuditVerification result;
    result.ok = true;
    std::int64_t expected_seq = 1;
    std::string expected_previous(genesis);
    bool saw_full_tag = false;
    const auto broken_at = [&result](std::int64_t seq) {
        result.ok = false;
        result.firstBrokenSeq = seq;
        return result;
    };
    for (;;) {
        auto row = stmt->step();
        if (!row) return tl::unexpected(std::move(row.error()));
        if (!*row) break;
        const std::int64_t seq = stmt->int64(0);
        const std::string event_type = stmt->text(1);
        const std::string previous = stmt->text(5);
        const std::string event_hash = stmt->text(6);

        bool passed = seq == expected_seq && previous == expected_previous;
        if (passed) {
            const Bytes input = event_hash_input(vault_id, seq, event_type, stmt->text(2), stmt->text(3),
                                                 stmt->text(7), details_text(stmt->opt_blob(4)), previous);
            passed = hashes::blake3_hex(input) == event_hash;
            if (passed && audit_key != nullptr) {
                if (stmt->is_null(8)) {
                    // An untagged event is proven only by a tagged head at or after it: one after
                    // the head could have been added by anyone who can write the file.
                    passed = event_type == events::unlock_failed.type && (!head || seq <= head->seq);
                } else if (const std::string tag = stmt->text(8); tag.starts_with(full_tag_prefix)) {
                    saw_full_tag = true;
                    const std::optional<std::string> device = stmt->opt_text(10), record = stmt->opt_text(11);
                    passed = tags_equal(event_tag(*audit_key, event_hash, stmt->text(9), device, record), tag);
                } else {
                    passed = tags_equal(hashes::keyed_fingerprint(*audit_key, input), tag);
                }
            }
            if (passed && head && seq == head->seq) passed = head_valid && event_hash == head->event_hash;
        }
        if (!passed) return broken_at(seq);
        expected_seq = seq + 1;
        expected_previous = event_hash;
        ++result.eventsChecked;
    }
    if (audit_key != nullptr) {
        // Events removed from the end: the log stops before its head, or the head went with them.
        if (head && (!head_valid || expected_seq <= head->seq)) return broken_at(expected_seq);
        if (!head && saw_full_tag) return broken_at(expected_seq);
    }
    return result;
}

}  // namespace qf::audit
