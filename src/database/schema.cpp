/*
 * Holds the vault database's SQL as string constants built into the program and hands them out as
 * one read-only, ordered table. Nothing is executed here: a caller walks the span from
 * migrations() and runs each batch itself. The order matters because later batches build on what
 * earlier ones left: the second alters a table the first creates, and the fifth and sixth drop
 * indexes the first creates. All of it is constant data with static storage, so there is no state
 * to set up and nothing to release.
 */
#include "src/database/schema.hpp"

#include <array>

namespace qf::database {
namespace {

// These are plain CREATE statements, so the batch needs a database without these tables and fails
// at the first one if run again. The ON DELETE rules act only on connections that have SQLite's
// foreign key enforcement on. Deleting a record then removes its fields, tag links, attachment
// rows and revisions, while deleting a folder keeps its contents: a subfolder's parent_folder_id
// and a record's folder_id become NULL. Only key_envelopes and domain_keys reference vault_meta;
// elsewhere vault_id is an ordinary column, so deleting the vault's row leaves those other rows in
// place.
constexpr std::string_view kInit = R"sql(-- Quillfern Vault schema v1.
-- Naming: no table, index or column name may say anything sensitive about what it holds.
-- Every column whose name ends in _enc holds a sealed value (the compact JSON bytes of one
-- XChaCha20-Poly1305 result); every other column holds operational metadata only: times, states,
-- types, counters, flags, sizes, hashes and random identifiers, besides a folder's icon name and a
-- device's platform name. No title, name, label or value ever stands in a plain column.
-- Key material is stored only wrapped (wrapped_key, wrapped_content_key, envelope_json).
-- Identifiers are random UUIDs; *_at columns are RFC 3339 UTC text; flags are 0 or 1.

CREATE TABLE vault_meta (
    id TEXT PRIMARY KEY,
    schema_version INTEGER NOT NULL,
    display_name_enc BLOB,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_unlocked_at TEXT,
    last_locked_at TEXT,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300,
    clipboard_clear_seconds INTEGER NOT NULL DEFAULT 30,
    key_derivation_version INTEGER NOT NULL DEFAULT 1,
    encryption_version INTEGER NOT NULL DEFAULT 1,
    recovery_enabled INTEGER NOT NULL DEFAULT 0,
    sync_enabled INTEGER NOT NULL DEFAULT 0,
    failed_unlock_attempts INTEGER NOT NULL DEFAULT 0,
    last_failed_unlock_at TEXT,
    key_rotation_status TEXT NOT NULL DEFAULT 'idle',
    last_backup_at TEXT,
    settings_json TEXT NOT NULL DEFAULT '{}'
);

-- The master key sealed once per way of unlocking; rows are retired, never deleted.
CREATE TABLE key_envelopes (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault_meta(id) ON DELETE CASCADE,
    envelope_type TEXT NOT NULL,
    envelope_json BLOB NOT NULL,
    created_at TEXT NOT NULL,
    retired_at TEXT
);
CREATE INDEX idx_envelopes_vault_type ON key_envelopes(vault_id, envelope_type, retired_at);

-- The domain keys, each wrapped under the master key.
CREATE TABLE domain_keys (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault_meta(id) ON DELETE CASCADE,
    domain TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    wrapped_key BLOB NOT NULL,
    created_at TEXT NOT NULL,
    retired_at TEXT,
    UNIQUE (vault_id, domain, version)
);

CREATE TABLE folders (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    parent_folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
    name_enc BLOB NOT NULL,
    icon TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    trashed_at TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_folders_parent ON folders(parent_folder_id);

CREATE TABLE tags (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    name_enc BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_tags_vault ON tags(vault_id);

CREATE TABLE records (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    record_type TEXT NOT NULL,
    folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
    title_enc BLOB NOT NULL,
    favourite INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    accessed_at TEXT,
    archived_at TEXT,
    trashed_at TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    wrapped_content_key BLOB NOT NULL,
    sync_state TEXT NOT NULL DEFAULT 'local'
);
CREATE INDEX idx_records_vault_updated ON records(vault_id, updated_at DESC);
CREATE INDEX idx_records_folder ON records(folder_id, archived_at);
CREATE INDEX idx_records_sync ON records(sync_state);

CREATE TABLE record_fields (
    id TEXT PRIMARY KEY,
    record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,
    field_type TEXT NOT NULL,
    label_enc BLOB,
    value_enc BLOB NOT NULL,
    is_sensitive INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_fields_record ON record_fields(record_id, sort_order);

CREATE TABLE record_tags (
    record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (record_id, tag_id)
);

CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,
    display_name_enc BLOB NOT NULL,
    mime_type_enc BLOB,
    size_bytes INTEGER NOT NULL,
    cipher_hash TEXT NOT NULL,
    meta_enc BLOB NOT NULL,
    blob_ref TEXT NOT NULL,
    wrapped_key BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);
CREATE INDEX idx_attachments_record ON attachments(record_id);

CREATE TABLE record_revisions (
    id TEXT PRIMARY KEY,
    record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,
    revision_number INTEGER NOT NULL,
    snapshot_enc BLOB NOT NULL,
    created_at TEXT NOT NULL,
    device_id TEXT,
    change_type TEXT NOT NULL,
    previous_revision_hash TEXT,
    revision_hash TEXT NOT NULL,
    UNIQUE (record_id, revision_number)
);
CREATE INDEX idx_revisions_record ON record_revisions(record_id, revision_number DESC);

CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    display_name_enc BLOB,
    platform TEXT,
    public_signing_key BLOB NOT NULL,
    public_exchange_key BLOB NOT NULL,
    secret_keys_enc BLOB,
    created_at TEXT NOT NULL,
    last_seen_at TEXT,
    approved_at TEXT,
    revoked_at TEXT,
    trust_state TEXT NOT NULL,
    capabilities_json TEXT NOT NULL DEFAULT '{}',
    is_self INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_devices_vault_trust ON devices(vault_id, trust_state);

CREATE TABLE sync_items (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id TEXT NOT NULL,
    local_revision INTEGER NOT NULL DEFAULT 0,
    remote_revision INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'pending',
    last_synced_at TEXT,
    conflict_id TEXT,
    content_hash TEXT,
    UNIQUE (vault_id, object_type, object_id)
);
CREATE INDEX idx_sync_items_status ON sync_items(sync_status);

CREATE TABLE conflicts (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id TEXT NOT NULL,
    local_version_enc BLOB NOT NULL,
    remote_version_enc BLOB NOT NULL,
    detected_at TEXT NOT NULL,
    resolved_at TEXT,
    resolution_type TEXT,
    resolved_version_enc BLOB
);
CREATE INDEX idx_conflicts_open ON conflicts(resolved_at);

-- The hash-chained log: each event names the hash of the one before it.
CREATE TABLE audit_events (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    device_id TEXT,
    record_id TEXT,
    summary TEXT NOT NULL,
    details_enc BLOB,
    previous_event_hash TEXT NOT NULL,
    event_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (vault_id, seq)
);
CREATE INDEX idx_audit_vault_time ON audit_events(vault_id, seq DESC);

CREATE TABLE security_findings (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    finding_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    record_ids_enc BLOB,
    summary_enc BLOB,
    detected_at TEXT NOT NULL,
    resolved_at TEXT,
    dismissed_at TEXT
);
CREATE INDEX idx_findings_type_status ON security_findings(finding_type, resolved_at, dismissed_at);

CREATE TABLE emergency_grants (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    recipient_public_key BLOB NOT NULL,
    recipient_label_enc BLOB,
    delay_seconds INTEGER NOT NULL,
    scope TEXT NOT NULL,
    package_enc BLOB NOT NULL,
    created_at TEXT NOT NULL,
    activated_at TEXT,
    cancelled_at TEXT,
    completed_at TEXT,
    status TEXT NOT NULL
);

CREATE TABLE rotation_state (
    id TEXT PRIMARY KEY,
    task TEXT NOT NULL,
    cursor TEXT,
    total INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Sharing of single objects is switched off in this version. The table exists so that the schema,
-- and the synchronisation objects built from it, stay stable when it is switched on; nothing reads
-- or writes it.
CREATE TABLE shares (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id TEXT NOT NULL,
    recipient_public_key BLOB NOT NULL,
    permission TEXT NOT NULL,
    wrapped_content_key BLOB,
    expires_at TEXT,
    revoked_at TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE sync_journal (
    id TEXT PRIMARY KEY,
    adapter TEXT NOT NULL,
    target TEXT NOT NULL,
    device_heads_json TEXT NOT NULL DEFAULT '{}',
    last_synced_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run fails on the duplicate column name.
// Rows already in the table are not rewritten and read as NULL in the new column. It is nullable
// for them too: SQLite refuses to add a NOT NULL column without a non-null default. The column
// lands after the twelve that version 1 declares, so a SELECT * returns it thirteenth and an
// INSERT without a column list has to supply it.
constexpr std::string_view kAuditMac = R"sql(-- A plain hash chain can be rebuilt by anyone who can write the database file: edit an event,
-- then recompute every hash after it. Each event therefore also carries a keyed tag of its hash
-- input under the vault's audit key, which an attacker without the key cannot recompute.
-- Events recorded while the vault is locked (failed unlock attempts) have no key at hand, so the
-- column is nullable; verification lets only that event type go without a tag.
ALTER TABLE audit_events ADD COLUMN event_mac TEXT;
)sql";

// With vault_id as the whole primary key a vault has at most one head, so moving it forward
// replaces the row rather than adding one. For example, with events 1 to 10 tagged the head names
// 10; removing 9 and 10 leaves a chain whose links from 1 to 8 still match, but the head still
// names 10. An untagged event 11 does not move it. The table starts out empty, even when the log
// already has events.
constexpr std::string_view kAuditHead = R"sql(-- Tags prove each event, not that none were removed from the end: the seq and hash of the last
-- tagged event are kept here, tagged under the audit key, so a log cut short no longer verifies.
CREATE TABLE audit_head (
    vault_id TEXT PRIMARY KEY,
    seq INTEGER NOT NULL,
    event_hash TEXT NOT NULL,
    head_mac TEXT NOT NULL
);
)sql";

// The key includes seq, so one object refused at seq 4 and again at seq 5 takes two rows, while a
// second insert for seq 4 conflicts with the first. No column references another table, so a
// refusal can be stored for an object that has no row anywhere else. NOT NULL is spelled out on
// the key columns because SQLite otherwise accepts NULL in a primary key like this one, and NULLs
// never count as duplicates.
constexpr std::string_view kSyncRefusals = R"sql(-- A shared folder can hold any number of objects nobody can use. Each one refused is recorded
-- here when it is first refused, so that its audit event is written once rather than on every run.
CREATE TABLE sync_refusals (
    vault_id TEXT NOT NULL,
    object_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    refused_at TEXT NOT NULL,
    PRIMARY KEY (vault_id, object_id, seq)
);
)sql";

// Uniqueness is unaffected, since the index behind a UNIQUE constraint is separate and cannot be
// dropped by itself. To find a record's newest revision SQLite can seek to the end of that
// record_id's entries in it and step backwards, which gives the order the DESC index gave. A new
// database creates both indexes in version 1 and drops them here, so it ends up with the same set
// as an upgraded one.
constexpr std::string_view kDuplicateIndexes = R"sql(-- Each of these indexes kept the same columns as its table's unique constraint, whose own index
-- SQLite reads in either direction, so every revision and every audit event was written into two
-- identical indexes. The queries that used them use the constraint's index.
DROP INDEX IF EXISTS idx_revisions_record;
DROP INDEX IF EXISTS idx_audit_vault_time;
)sql";

// An index entry ends with its row's rowid, so entries with the same vault_id are sorted by rowid,
// and a count for one vault can be answered from the index without touching the table. An update
// that leaves vault_id alone does not write to it, whereas a changed updated_at used to delete one
// entry and insert another. Creating it reads every existing record, so this step takes longer on
// a large vault. idx_records_folder stays as it was.
constexpr std::string_view kRecordIndexes = R"sql(-- No query orders or filters records by the time they changed or by their sync state: those two
-- indexes were only walked for the vault's id in front of them (counts, the span of rowids), yet
-- every create wrote both and every update moved its entry in the first. One index of the vault's
-- id alone serves those reads, in rowid order, and is written at its end.
DROP INDEX IF EXISTS idx_records_vault_updated;
DROP INDEX IF EXISTS idx_records_sync;
CREATE INDEX IF NOT EXISTS idx_records_vault ON records(vault_id);
)sql";

// Versions rise by one in array order, and a new migration goes at the end. The size is written
// out: a seventh entry without raising it does not compile, while raising it without an entry adds
// one with version 0 and empty text. Batches 1 to 4 contain plain CREATE or ALTER statements and
// cannot be run twice on one database; 5 and 6 can. Each view covers a whole literal, so a
// terminating NUL follows its text although size() does not count it.
constexpr std::array<Migration, 6> kMigrations{{
    {1, "0001_init", kInit},
    {2, "0002_audit_mac", kAuditMac},
    {3, "0003_audit_head", kAuditHead},
    {4, "0004_sync_refusals", kSyncRefusals},
    {5, "0005_duplicate_indexes", kDuplicateIndexes},
    {6, "0006_record_indexes", kRecordIndexes},
}};

}  // namespace

// The span points straight at the constant array, so nothing is copied and the result, with the
// text it leads to, stays valid for the life of the program. Because the array is a compile-time
// constant, this also works during static initialisation. The length is part of the span's value,
// not its type, so adding a migration leaves this signature unchanged.
std::span<const Migration> migrations() noexcept { return kMigrations; }

}  // namespace qf::database
