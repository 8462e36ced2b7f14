// A fresh database's schema, read back from SQLite and compared with the schema as documented:
// columns (type, NOT NULL, default, primary key), references with their ON DELETE action,
// named indexes with their columns and order, and unique constraints.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/database/database.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::database {
namespace {

struct TableSpec {
    std::string name;
    // Parts must stand in this order, since the test appends them so: an INTEGER column that is
    // NOT NULL with default 300 reads "lock_timeout_seconds INTEGER NN =300". The list follows the
    // column order of the table.
    std::vector<std::string> columns;      // "name TYPE [PK] [NN] [=default]"
    // An action is written as SQLite reports it, for example "CASCADE" or "SET NULL". Order within
    // this list does not matter.
    std::vector<std::string> references;   // "column -> table(column) ACTION"
    std::vector<std::string> indexes;      // "idx_name(col, col DESC)"
    // No index name is given, because SQLite generates the names of the indexes behind UNIQUE
    // constraints.
    std::vector<std::string> uniques;      // "UNIQUE(col, col)"
};

// Entries stand in the order in which the migration creates the tables, so a new table goes where
// its creation falls. The list is built on the first call and shared by later ones, which makes
// the returned reference valid for the rest of the run.
const std::vector<TableSpec>& expected_schema() {
    static const std::vector<TableSpec> tables = {
        {"vault_meta",
         {"id TEXT PK", "schema_version INTEGER NN", "display_name_enc BLOB", "created_at TEXT NN",
          "updated_at TEXT NN", "last_unlocked_at TEXT", "last_locked_at TEXT",
          "lock_timeout_seconds INTEGER NN =300", "clipboard_clear_seconds INTEGER NN =30",
          "key_derivation_version INTEGER NN =1", "encryption_version INTEGER NN =1",
          "recovery_enabled INTEGER NN =0", "sync_enabled INTEGER NN =0", "failed_unlock_attempts INTEGER NN =0",
          "last_failed_unlock_at TEXT", "key_rotation_status TEXT NN ='idle'", "last_backup_at TEXT",
          "settings_json TEXT NN ='{}'"},
         {},
         {},
         {}},
        {"key_envelopes",
         {"id TEXT PK", "vault_id TEXT NN", "envelope_type TEXT NN", "envelope_json BLOB NN", "created_at TEXT NN",
          "retired_at TEXT"},
         {"vault_id -> vault_meta(id) CASCADE"},
         {"idx_envelopes_vault_type(vault_id, envelope_type, retired_at)"},
         {}},
        {"domain_keys",
         {"id TEXT PK", "vault_id TEXT NN", "domain TEXT NN", "version INTEGER NN =1", "wrapped_key BLOB NN",
          "created_at TEXT NN", "retired_at TEXT"},
         {"vault_id -> vault_meta(id) CASCADE"},
         {},
         {"UNIQUE(vault_id, domain, version)"}},
        {"folders",
         {"id TEXT PK", "vault_id TEXT NN", "parent_folder_id TEXT", "name_enc BLOB NN", "icon TEXT",
          "created_at TEXT NN", "updated_at TEXT NN", "trashed_at TEXT", "sort_order INTEGER NN =0"},
         {"parent_folder_id -> folders(id) SET NULL"},
         {"idx_folders_parent(parent_folder_id)"},
         {}},
        {"tags",
         {"id TEXT PK", "vault_id TEXT NN", "name_enc BLOB NN", "created_at TEXT NN", "updated_at TEXT NN"},
         {},
         {"idx_tags_vault(vault_id)"},
         {}},
        {"records",
         {"id TEXT PK", "vault_id TEXT NN", "record_type TEXT NN", "folder_id TEXT", "title_enc BLOB NN",
          "favourite INTEGER NN =0", "created_at TEXT NN", "updated_at TEXT NN", "accessed_at TEXT",
          "archived_at TEXT", "trashed_at TEXT", "revision INTEGER NN =1", "wrapped_content_key BLOB NN",
          "sync_state TEXT NN ='local'"},
         {"folder_id -> folders(id) SET NULL"},
         {"idx_records_folder(folder_id, archived_at)", "idx_records_vault(vault_id)"},
         {}},
        {"record_fields",
         {"id TEXT PK", "record_id TEXT NN", "field_type TEXT NN", "label_enc BLOB", "value_enc BLOB NN",
          "is_sensitive INTEGER NN =0", "sort_order INTEGER NN =0", "created_at TEXT NN", "updated_at TEXT NN"},
         {"record_id -> records(id) CASCADE"},
         {"idx_fields_record(record_id, sort_order)"},
         {}},
        {"record_tags",
         {"record_id TEXT PK NN", "tag_id TEXT PK NN"},
         {"record_id -> records(id) CASCADE", "tag_id -> tags(id) CASCADE"},
         {},
         {}},
        {"attachments",
         {"id TEXT PK", "record_id TEXT NN", "display_name_enc BLOB NN", "mime_type_enc BLOB",
          "size_bytes INTEGER NN", "cipher_hash TEXT NN", "meta_enc BLOB NN", "blob_ref TEXT NN",
          "wrapped_key BLOB NN", "created_at TEXT NN", "updated_at TEXT NN", "deleted_at TEXT"},
         {"record_id -> records(id) CASCADE"},
         {"idx_attachments_record(record_id)"},
         {}},
        {"record_revisions",
         {"id TEXT PK", "record_id TEXT NN", "revision_number INTEGER NN", "snapshot_enc BLOB NN",
          "created_at TEXT NN", "device_id TEXT", "change_type TEXT NN", "previous_revision_hash TEXT",
          "revision_hash TEXT NN"},
         {"record_id -> records(id) CASCADE"},
         {},
         {"UNIQUE(record_id, revision_number)"}},
        {"devices",
         {"id TEXT PK", "vault_id TEXT NN", "display_name_enc BLOB", "platform TEXT", "public_signing_key BLOB NN",
          "public_exchange_key BLOB NN", "secret_keys_enc BLOB", "created_at TEXT NN", "last_seen_at TEXT",
          "approved_at TEXT", "revoked_at TEXT", "trust_state TEXT NN", "capabilities_json TEXT NN ='{}'",
          "is_self INTEGER NN =0"},
         {},
         {"idx_devices_vault_trust(vault_id, trust_state)"},
         {}},
        {"sync_items",
         {"id TEXT PK", "vault_id TEXT NN", "object_type TEXT NN", "object_id TEXT NN",
          "local_revision INTEGER NN =0", "remote_revision INTEGER NN =0", "sync_status TEXT NN ='pending'",
          "last_synced_at TEXT", "conflict_id TEXT", "content_hash TEXT"},
         {},
         {"idx_sync_items_status(sync_status)"},
         {"UNIQUE(vault_id, object_type, object_id)"}},
        {"conflicts",
         {"id TEXT PK", "vault_id TEXT NN", "object_type TEXT NN", "object_id TEXT NN",
          "local_version_enc BLOB NN", "remote_version_enc BLOB NN", "detected_at TEXT NN", "resolved_at TEXT",
          "resolution_type TEXT", "resolved_version_enc BLOB"},
         {},
         {"idx_conflicts_open(resolved_at)"},
         {}},
        {"audit_events",
         {"id TEXT PK", "vault_id TEXT NN", "seq INTEGER NN", "event_type TEXT NN", "severity TEXT NN",
          "device_id TEXT", "record_id TEXT", "summary TEXT NN", "details_enc BLOB",
          "previous_event_hash TEXT NN", "event_hash TEXT NN", "created_at TEXT NN", "event_mac TEXT"},
         {},
         {},
         {"UNIQUE(vault_id, seq)"}},
        {"security_findings",
         {"id TEXT PK", "vault_id TEXT NN", "finding_type TEXT NN", "severity TEXT NN", "record_ids_enc BLOB",
          "summary_enc BLOB", "detected_at TEXT NN", "resolved_at TEXT", "dismissed_at TEXT"},
         {},
         {"idx_findings_type_status(finding_type, resolved_at, dismissed_at)"},
         {}},
        {"emergency_grants",
         {"id TEXT PK", "vault_id TEXT NN", "recipient_public_key BLOB NN", "recipient_label_enc BLOB",
          "delay_seconds INTEGER NN", "scope TEXT NN", "package_enc BLOB NN", "created_at TEXT NN",
          "activated_at TEXT", "cancelled_at TEXT", "completed_at TEXT", "status TEXT NN"},
         {},
         {},
         {}},
        {"rotation_state",
         {"id TEXT PK", "task TEXT NN", "cursor TEXT", "total INTEGER NN =0", "done INTEGER NN =0",
          "status TEXT NN", "started_at TEXT NN", "updated_at TEXT NN"},
         {},
         {},
         {}},
        {"shares",
         {"id TEXT PK", "vault_id TEXT NN", "object_type TEXT NN", "object_id TEXT NN",
          "recipient_public_key BLOB NN", "permission TEXT NN", "wrapped_content_key BLOB", "expires_at TEXT",
          "revoked_at TEXT", "created_at TEXT NN"},
         {},
         {},
         {}},
        {"sync_journal",
         {"id TEXT PK", "adapter TEXT NN", "target TEXT NN", "device_heads_json TEXT NN ='{}'",
          "last_synced_at TEXT", "last_error TEXT", "updated_at TEXT NN"},
         {},
         {},
         {}},
        {"audit_head", {"vault_id TEXT PK", "seq INTEGER NN", "event_hash TEXT NN", "head_mac TEXT NN"}, {}, {}, {}},
        {"sync_refusals", {"vault_id TEXT PK NN", "object_id TEXT PK NN", "seq INTEGER PK NN", "refused_at TEXT NN"},
         {}, {}, {}},
    };
    return tables;
}

std::vector<std::vector<std::string>> rows(Connection& db, const std::string& sql) {
    auto stmt = Statement::prepare(db, sql);
    EXPECT_TRUE(stmt) << sql;
    std::vector<std::vector<std::string>> out;
    // EXPECT_TRUE does not stop the function, so this return keeps the loop from using a statement
    // that does not exist.
    if (!stmt) return out;
    for (;;) {
        auto r = stmt->step();
        EXPECT_TRUE(r);
        // Two ends are possible: an error in the result, or a good result holding false, which
        // means there are no more rows.
        if (!r || !*r) break;
        std::vector<std::string> row;
        // The marker keeps SQL NULL apart from an empty string. The default-value check depends on
        // it to tell a column without a default.
        for (int c = 0; c < stmt->column_count(); ++c) row.push_back(stmt->is_null(c) ? "<null>" : stmt->text(c));
        out.push_back(std::move(row));
    }
    return out;
}

// The separator goes in only once there is text before it, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Columns of one index in order, with " DESC" where the index sorts them descending.
std::string index_columns(Connection& db, const std::string& index) {
    std::vector<std::string> cols;
    // index_xinfo is used rather than index_info because it also reports the sort direction.
    for (const auto& r : rows(db, "PRAGMA index_xinfo('" + index + "')")) {
        // seqno, cid, name, desc, coll, key
        if (r[5] != "1") continue;
        cols.push_back(r[2] + (r[3] == "1" ? " DESC" : ""));
    }
    return join(cols);
}

TEST(Schema, FreshDatabaseMatchesTheDocumentedSchema) {
    // Declared before the connection, so it is destroyed after it and the database is closed
    // before its directory is removed.
    testing::TempDir dir;
    auto db = open(dir / "vault.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(migrate(*db));

    std::vector<std::string> tables;
    // Rows of sqlite_master are added as objects are created, so rowid order gives the creation
    // order. Tables that SQLite adds for itself, such as sqlite_sequence for AUTOINCREMENT, would
    // be listed too and fail the comparison.
    for (const auto& r : rows(*db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")) {
        tables.push_back(r[0]);
    }
    std::vector<std::string> want_tables;
    for (const auto& t : expected_schema()) want_tables.push_back(t.name);
    EXPECT_EQ(tables, want_tables);  // also the creation order
    // A fixed count beside the comparison: adding a table to both the migration and the list still
    // fails until this number is changed as well.
    EXPECT_EQ(tables.size(), 21u);

    std::size_t named_indexes = 0;
    for (const TableSpec& t : expected_schema()) {
        // Names the table in the failure messages of this pass, as the expectations below are the
        // same for all tables.
        SCOPED_TRACE(t.name);
        std::vector<std::string> columns;
        for (const auto& r : rows(*db, "PRAGMA table_info('" + t.name + "')")) {
            // cid, name, type, notnull, dflt_value, pk
            std::string c = r[1] + " " + r[2];
            // The pk value is the column's place in the primary key counted from 1, not a flag.
            // The two key columns of record_tags give 1 and 2, so the test is for anything but 0.
            if (r[5] != "0") c += " PK";
            // NOT NULL is reported apart from the key. SQLite allows NULL in a non-INTEGER primary
            // key of an ordinary table unless it is declared NOT NULL, hence "id TEXT PK" without
            // NN.
            if (r[3] == "1") c += " NN";
            // The default comes back as the SQL text of its expression, so a string keeps its
            // quotes: ='idle', but =300 for a number.
            if (r[4] != "<null>") c += " =" + r[4];
            columns.push_back(c);
        }
        EXPECT_EQ(columns, t.columns);

        // A set, so that the order in which SQLite lists the foreign keys has no effect on the
        // result.
        std::set<std::string> refs;
        for (const auto& r : rows(*db, "PRAGMA foreign_key_list('" + t.name + "')")) {
            // id, seq, table, from, to, on_update, on_delete, match
            refs.insert(r[3] + " -> " + r[2] + "(" + r[4] + ") " + r[6]);
        }
        EXPECT_EQ(refs, std::set<std::string>(t.references.begin(), t.references.end()));

        std::set<std::string> indexes, uniques;
        for (const auto& r : rows(*db, "PRAGMA index_list('" + t.name + "')")) {
            // seq, name, unique, origin, partial
            if (r[3] == "c") {
                indexes.insert(r[1] + "(" + index_columns(*db, r[1]) + ")");
                // Named indexes must not be unique; uniqueness is expected as a table constraint,
                // which is compared separately.
                EXPECT_EQ(r[2], "0") << r[1];
            } else if (r[3] == "u") {
                // The generated name is used only to look up the columns and is left out of the
                // compared text.
                uniques.insert("UNIQUE(" + index_columns(*db, r[1]) + ")");
            }
        }
        named_indexes += indexes.size();
        EXPECT_EQ(indexes, std::set<std::string>(t.indexes.begin(), t.indexes.end()));
        EXPECT_EQ(uniques, std::set<std::string>(t.uniques.begin(), t.uniques.end()));
    }
    // Counts the CREATE INDEX indexes over all tables, without those of UNIQUE constraints and
    // primary keys. As with the tables, a new index needs this number raised.
    EXPECT_EQ(named_indexes, 11u);
}

}  // namespace
}  // namespace qf::database
