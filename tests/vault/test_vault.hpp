// A small open vault for tests and benchmarks: a migrated database in a temporary folder, a fresh
// master key, the ten domain keys wrapped into the database, and helpers that write records,
// fields, folders, tags and attachment rows sealed exactly as the record store does.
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
#include "src/records/record_keys.hpp"
#include "src/vault/key_hierarchy.hpp"
#include "src/vault/unlocked_vault.hpp"
#include "tests/database/fs_fixtures.hpp"

namespace qf::testing {

// Plaintext of one record_fields row. add_record seals label and value and stores the rest as it
// stands; created_at also fills updated_at.
struct TestField {
    std::string type = "text";
    std::string label{};
    std::string value{};
    bool sensitive = false;
    std::int64_t sort = 0;
    std::string created_at = "2026-01-01T00:00:00Z";
    // Stores SQL NULL in label_enc and ignores label. An empty label with this left false is still
    // sealed, so the two cases give different rows.
    bool null_label = false;
};

// Only the title is sealed with the record itself. An unset folder, trashed_at or archived_at is
// bound as an empty optional, and folder goes into folder_id, so it takes an id such as add_folder
// returns, not a name.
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
    // A string_view need not end in a zero byte, so the precision argument tells printf where to
    // stop.
    std::fprintf(stderr, "test vault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}
// Turns a failed result into one line, what, then the error's code and detail, and hands it to the
// overload above, which aborts. The joined string is a temporary that lives until that call ends,
// so viewing it is sound.
template <class T>
void require(const VaultResult<T>& r, std::string_view what) {
    if (!r) require(false, std::string(what) + ": " + std::string(r.error().code_str()) + " " + r.error().detail());
}

class TestVault {
public:
    // The order matters: the tables must exist before the vault_meta row and the wrapped keys go
    // in, and both are written while db still owns the connection, which then moves into open_.
    TestVault() {
        auto db = database::open(dir_ / "vault.db");
        require(db && database::migrate(*db), "open and migrate");
        vault_id_ = uuid::new_v4_string();
        auto meta = database::Statement::prepare(
            *db, "INSERT INTO vault_meta (id, schema_version, created_at, updated_at) VALUES (?1, 2, ?2, ?2)");
        meta->bind_text(1, vault_id_).bind_text(2, "2026-01-01T00:00:00Z");
        require(meta->run(), "vault_meta");
        master_ = Key32::random();
        vault::DomainKeys domains = vault::make_domain_keys();
        // Has to come before the next statement, which moves domains away. The rows hold the same
        // domain keys that the open vault uses, wrapped under master_.
        require(vault::store_domain_keys(*db, vault_id_, master_, domains, "2026-01-01T00:00:00Z"), "domain keys");
        // The vault gets a clone of the master key, so master() still returns a usable one. The
        // domain keys are moved instead, which is why key() reads them back from open_.
        open_ = std::make_unique<vault::UnlockedVault>(std::move(*db), vault_id_, dir_.path(),
                                                       vault::VaultKeys{master_.clone(), std::move(domains)},
                                                       search::SearchIndex{}, uuid::new_v4_string(),
                                                       DeviceIdentity::generate(), 0);
    }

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
        // SQL parameters count from 1 and the vector from 0: params[0] is bound to ?1, params[1]
        // to ?2.
        for (std::size_t i = 0; i < params.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), params[i]);
        require(stmt->run(), sql);
    }
    // The order of parameters is fixed: the blob is ?1 and the id is ?2, as in "UPDATE records SET
    // title_enc = ?1 WHERE id = ?2".
    void exec_blob(const std::string& sql, const std::string& id, const Bytes& blob) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        stmt->bind_blob(1, blob).bind_text(2, id);
        require(stmt->run(), sql);
    }
    // Returns the first column of the first row. Both a failing step and an empty result abort, so
    // the row must exist.
    Bytes blob(const std::string& sql, const std::string& id) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        stmt->bind_text(1, id);
        auto row = stmt->step();
        require(row && *row, sql);
        return stmt->blob(0);
    }
    // Returns the first column as an integer, whatever the query selects. SELECT COUNT(*) with no
    // match still yields a row holding 0, while a plain SELECT with no match yields no row and
    // aborts.
    std::int64_t count(const std::string& sql, const std::vector<std::string>& params = {}) {
        auto stmt = database::Statement::prepare(db(), sql);
        require(stmt, sql);
        for (std::size_t i = 0; i < params.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), params[i]);
        auto row = stmt->step();
        require(row && *row, sql);
        return stmt->int64(0);
    }

    // Opening the result takes the same key and the same aad. The callers build the aad from the
    // row's ids, so a ciphertext copied to another row no longer opens.
    Bytes seal(const Key32& key, const Bytes& aad, std::string_view text) { return *aead::seal_str(key, aad, text); }

    // Each record gets its own random content key, which seals the field labels and values and is
    // stored wrapped under the RecordContent domain key. The title is sealed under RecordMetadata
    // instead, so it can be read without unwrapping the content key. Returns the new record's id.
    std::string add_record(const TestRecord& r) {
        const std::string rid = uuid::new_v4_string();
        Key32 content = Key32::random();
        auto wrapped = keys::wrap_key(key(vault::Domain::RecordContent), content, records::record_key_aad(vault_id_, rid));
        auto ins = database::Statement::prepare(
            db(), "INSERT INTO records (id, vault_id, record_type, folder_id, title_enc, created_at, updated_at, "
                  "archived_at, trashed_at, revision, wrapped_content_key) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        ins->bind_text(1, rid)
            .bind_text(2, vault_id_)
            .bind_text(3, r.type)
            .bind_opt_text(4, r.folder)
            .bind_blob(5, seal(key(vault::Domain::RecordMetadata), records::title_aad(vault_id_, rid), r.title))
            .bind_text(6, "2026-01-01T00:00:00Z")
            .bind_text(7, r.updated_at)
            .bind_opt_text(8, r.archived_at)
            .bind_opt_text(9, r.trashed_at)
            .bind_int(10, r.revision)
            .bind_blob(11, keys::wrapped_to_bytes(*wrapped));
        require(ins->run(), "insert");
        auto field = database::Statement::prepare(
            db(), "INSERT INTO record_fields (id, record_id, field_type, label_enc, value_enc, is_sensitive, sort_order, "
                  "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?8)");
        for (const TestField& f : r.fields) {
            const std::string fid = uuid::new_v4_string();
            // One prepared statement serves all the fields. SQLite refuses new bindings on a
            // statement that has run until it is reset.
            field->reset();
            field->bind_text(1, fid).bind_text(2, rid).bind_text(3, f.type);
            if (f.null_label) {
                // Bound explicitly because a SQLite reset keeps earlier bindings: skipping this
                // could give the row the previous field's sealed label.
                field->bind_null(4);
            } else {
                // Label and value share the content key and the three ids; only the FieldPart in
                // the aad keeps one from being opened in place of the other.
                field->bind_blob(4, seal(content, records::field_aad(vault_id_, rid, fid, records::FieldPart::Label), f.label));
            }
            field->bind_blob(5, seal(content, records::field_aad(vault_id_, rid, fid, records::FieldPart::Value), f.value))
                .bind_int(6, f.sensitive ? 1 : 0)
                .bind_int(7, f.sort)
                .bind_text(8, f.created_at);
            require(field->run(), "insert field");
        }
        return rid;
    }

    // A table name cannot be a bound parameter, so it is joined into the SQL and must be a fixed
    // name from the code. pair_key names the id inside the aad and is singular where the table is
    // plural: "folders" goes with "folder".
    std::string add_named(const std::string& table, const std::string& pair_key, const std::string& name) {
        const std::string id = uuid::new_v4_string();
        auto ins = database::Statement::prepare(db(), "INSERT INTO " + table +
                                                          " (id, vault_id, name_enc, created_at, updated_at) "
                                                          "VALUES (?1, ?2, ?3, ?4, ?4)");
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
        // The id goes into both aads and the blob_ref as well as the row: an id of "a1" gives the
        // blob_ref "a1.qfb". A caller that passes its own must keep it unique.
        const std::string aid = id ? *id : uuid::new_v4_string();
        const Key32& k = key(vault::Domain::Attachments);
        auto ins = database::Statement::prepare(
            db(), "INSERT INTO attachments (id, record_id, display_name_enc, mime_type_enc, size_bytes, cipher_hash, "
                  "meta_enc, blob_ref, wrapped_key, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,'',x'00',?6,?7,?8,?8)");
        // The name's aad takes the record id too, while the type's takes just the vault and
        // attachment ids.
        ins->bind_text(1, aid)
            .bind_text(2, record_id)
            .bind_blob(3, seal(k, records::name_aad(vault_id_, record_id, aid), name));
        if (mime) {
            ins->bind_blob(4, seal(k, records::mime_aad(vault_id_, aid), *mime));
        } else {
            ins->bind_null(4);
        }
        ins->bind_int(5, 0).bind_text(6, aid + ".qfb").bind_blob(7, wrapped_key).bind_text(8, created_at);
        require(ins->run(), "insert");
        return aid;
    }

private:
    // Members are destroyed in reverse order, so open_, which holds the database connection, goes
    // before the folder its file lies in. Keep dir_ first.
    TempDir dir_;
    std::string vault_id_;
    Key32 master_;
    std::unique_ptr<vault::UnlockedVault> open_;
};

}  // namespace qf::testing
