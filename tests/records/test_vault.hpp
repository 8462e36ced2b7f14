// A small open vault for tests and benchmarks: a migrated database in a temporary folder, a fresh
// master key, the ten domain keys wrapped into the database, and helpers that write records,
// fields and attachment rows through the record store, and folders and tags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "crypto/keys.hpp"
#include "base/uuid.hpp"
#include "src/records/attachment_rows.hpp"
#include "src/database/database.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf::testing {

struct TestField {
    std::string type = "text";
    std::string label{};
    std::string value{};
    bool sensitive = false;
    std::int64_t sort = 0;
    std::string created_at = "2026-01-01T00:00:00Z";
    bool null_label = false;
};

// The columns a test may set on a record. Its creation time is not among them: add_record uses a
// fixed one. Leaving trashed_at and archived_at unset gives an active record.
struct TestRecord {
    std::string title{};
    std::vector<TestField> fields{};
    std::string type = "login";
    std::optional<std::string> folder{};
    std::optional<std::string> trashed_at{};
    std::optional<std::string> archived_at{};
    std::string updated_at = "2026-01-01T00:00:00Z";
    std::int64_t revision = 1;
};

// Fixture plumbing that fails stops the program with the reason: it is not what a test checks.
inline void require(bool ok, std::string_view what) {
    if (ok) return;
    // A string_view need not end in a zero byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "test vault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}
// Takes a store or database result and adds its error code and detail to the message. The error is
// read only on failure, as a result holding a value has none. A condition passed as a bool goes to
// the overload above and reports just the given text.
template <class T>
void require(const VaultResult<T>& r, std::string_view what) {
    if (!r) require(false, std::string(what) + ": " + std::string(r.error().code_str()) + " " + r.error().detail());
}

class TestVault {
public:
    // The order matters: the tables must exist before the vault row is inserted, and the domain
    // keys are wrapped into the database before they and the connection are moved into the open
    // vault.
    TestVault() {
        auto db = database::open(dir_ / "vault.db");
        require(db && database::migrate(*db), "open and migrate");
        vault_id_ = uuid::new_v4_string();
        auto meta = database::Statement::prepare(
            *db, "INSERT INTO vault_meta (id, schema_version, created_at, updated_at) VALUES (?1, 2, ?2, ?2)");
        meta->bind_text(1, vault_id_).bind_text(2, "2026-01-01T00:00:00Z");
        require(meta->run(), "vault_meta");
        // The fixture keeps the master key and gives the vault a clone, so a test can unwrap the
        // domain keys again on another connection.
        master_ = Key32::random();
        vault::DomainKeys domains = vault::make_domain_keys();
        require(vault::store_domain_keys(*db, vault_id_, master_, domains, "2026-01-01T00:00:00Z"), "domain keys");
        open_ = std::make_unique<vault::UnlockedVault>(std::move(*db), vault_id_, dir_.path(),
                                                       vault::VaultKeys{master_.clone(), std::move(domains)},
                                                       search::SearchIndex{}, uuid::new_v4_string(),
                                                       DeviceIdentity::generate(), 0);
    }

    // The references returned here and below point into the fixture and must not outlive it.
    vault::UnlockedVault& v() { return *open_; }
    database::Connection& db() { return open_->conn; }
    const std::string& id() const { return vault_id_; }
    const Key32& master() const { return master_; }
    const Key32& key(vault::Domain d) const { return open_->keys.domain(d); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Runs one statement with text parameters ?1, ?2 ...
    void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        // SQLite numbers parameters from 1, so params[0] is bound to ?1. Values are bound as text;
        // when one is compared with an integer column, SQLite converts it first.
        for (std::size_t i = 0; i < params.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), params[i]);
        require(stmt->run(), sql);
    }
    // Here the blob is ?1 and the id is ?2, whereas the reading helper below takes the id as ?1.
    void exec_blob(const std::string& sql, const std::string& id, const Bytes& blob) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        stmt->bind_blob(1, blob).bind_text(2, id);
        require(stmt->run(), sql);
    }
    Bytes blob(const std::string& sql, const std::string& id) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        stmt->bind_text(1, id);
        auto row = stmt->step();
        // Stops the program both when the step fails and when it finds no row, so the column is
        // read only from a real row.
        require(row && *row, sql);
        return stmt->blob(0);
    }
    // Gives the first column of the first row as an integer. A query that finds no row stops the
    // program, but COUNT(*) gives a row even for an empty table.
    std::int64_t count(const std::string& sql, const std::vector<std::string>& params = {}) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        for (std::size_t i = 0; i < params.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), params[i]);
        auto row = stmt->step();
        require(row && *row, sql);
        return stmt->int64(0);
    }

    Bytes seal(const Key32& key, const Bytes& aad, std::string_view text) { return *aead::seal_str(key, aad, text); }

    // A record written through the record store, with the columns a test may set.
    std::string add_record(const TestRecord& r) {
        const std::string rid = uuid::new_v4_string();
        // A fresh content key seals this record's fields and is then itself wrapped with the
        // vault's keys. The title is sealed with the vault's keys directly.
        const Key32 content = Key32::random();
        records::StoredRecord row;
        row.id = rid;
        row.columns.record_type = r.type;
        row.columns.folder_id = r.folder;
        row.columns.title_enc = need(records::seal_title(v().keys, vault_id_, rid, r.title), "seal title");
        row.columns.created_at = "2026-01-01T00:00:00Z";
        row.columns.updated_at = r.updated_at;
        row.columns.archived_at = r.archived_at;
        row.columns.trashed_at = r.trashed_at;
        row.revision = r.revision;
        row.wrapped_key = need(records::wrap_content_key(v().keys, vault_id_, rid, content), "wrap key");
        row.sync_state = "local";
        for (const TestField& f : r.fields) {
            // The empty first member means that the field brings no id of its own.
            const records::FieldDraft draft{std::nullopt, f.type, f.label, SecretString(f.value), f.sensitive, f.sort};
            records::SealedField sealed = need(records::seal_field(content, vault_id_, rid, draft, f.created_at), "seal field");
            // The label is taken out after sealing, because the draft has to hold some label text.
            if (f.null_label) sealed.label.reset();
            row.fields.push_back(std::move(sealed));
        }
        // The insert is handed the connection and not the vault, so the vault's search index does
        // not learn of the record.
        require(records::insert_record(db(), vault_id_, row), "insert");
        return rid;
    }

    // Shared by folders and tags. The table name is joined into the SQL because a parameter cannot
    // stand for an identifier, so callers should pass fixed names.
    std::string add_named(const std::string& table, const std::string& pair_key, const std::string& name) {
        const std::string id = uuid::new_v4_string();
        auto ins = database::Statement::prepare(db(), "INSERT INTO " + table +
                                                          " (id, vault_id, name_enc, created_at, updated_at) "
                                                          "VALUES (?1, ?2, ?3, ?4, ?4)");
        // The name is sealed together with the vault id and the row's own id as associated data,
        // so it opens only with the same pair; a name copied to another row would fail to decrypt.
        ins->bind_text(1, id)
            .bind_text(2, vault_id_)
            .bind_blob(3, seal(key(vault::Domain::RecordMetadata), aad::context({{"vault", vault_id_}, {pair_key, id}}), name))
            .bind_text(4, "2026-01-01T00:00:00Z");
        require(ins->run(), "insert");
        return id;
    }
    std::string add_folder(const std::string& name) { return add_named("folders", "folder", name); }
    std::string add_tag(const std::string& name) { return add_named("tags", "tag", name); }
    void tag(const std::string& record_id, const std::string& tag_id) {
        exec("INSERT INTO record_tags (record_id, tag_id) VALUES (?1, ?2)", {record_id, tag_id});
    }

    // An attachment row (no blob file) with its sealed name and type; `wrapped_key` as given.
    std::string add_attachment_row(const std::string& record_id, const std::string& name,
                                   const std::optional<std::string>& mime, const std::string& created_at,
                                   const Bytes& wrapped_key = to_bytes("{}"), std::optional<std::string> id = {}) {
        // A given id lets a test choose the attachment's identity; otherwise a new one is made.
        // The blob's file name below is derived from it.
        const std::string aid = id ? *id : uuid::new_v4_string();
        const records::NewAttachment row{aid, record_id, name, mime, 0, "", Bytes{0x00}, aid + ".qfb", wrapped_key,
                                         created_at};
        require(records::insert_attachment_row(v(), row), "insert");
        return aid;
    }

private:
    // Takes the result by value so that its content can be moved out. The check comes first, so a
    // failed result ends the program before it is read.
    template <class T>
    static T need(VaultResult<T> r, std::string_view what) {
        require(r, what);
        return std::move(*r);
    }

    // Members are destroyed in reverse order, so with the folder declared first, the open vault
    // and its database connection go before the folder does.
    TempDir dir_;
    std::string vault_id_;
    Key32 master_;
    std::unique_ptr<vault::UnlockedVault> open_;
};

}  // namespace qf::testing
