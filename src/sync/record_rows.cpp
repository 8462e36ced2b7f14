#include "src/sync/record_rows.hpp"

#include <span>
#include <string>

#include "base/clock.hpp"
#include "src/rows/table_dump.hpp"
#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/names.hpp"
#include "src/records/store.hpp"

namespace qf::sync {

namespace {

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

// The member as a text, or nullptr when it is missing or of another kind.
const std::string* text_member(const rows::RowObject& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || it->second.kind != rows::Cell::Kind::Text) return nullptr;
    return &it->second.text;
}

std::span<const std::string_view> blob_columns(std::string_view table) {
    return rows::table_spec(table)->blob_columns;
}

// Whether every field row is one of this record's, by its own record_id and by what this vault holds.
VaultResult<bool> fields_belong(database::Connection& db, const std::vector<rows::RowObject>& fields,
                                const std::string& record_id) {
    for (const auto& field : fields) {
        const std::string* id = text_member(field, "id");
        const std::string* owner = text_member(field, "record_id");
        if (id == nullptr || owner == nullptr || *owner != record_id) return false;
        auto held = records::field_owner(db, *id);
        if (!held) return tl::unexpected(held.error());
        if (*held && **held != record_id) return false;
    }
    return true;
}

// The record row as it can be written here: its folder created from the payload when this vault
// lacks it, or dropped when the payload cannot bring it.
VaultResult<rows::RowObject> with_local_folder(vault::UnlockedVault& open, const RecordPayload& payload) {
    rows::RowObject record = payload.record;
    const std::string* folder_id = text_member(record, "folder_id");
    if (folder_id == nullptr) return record;
    auto exists = records::folder_exists(open.conn, open.vault_id, *folder_id);
    if (!exists) return tl::unexpected(exists.error());
    if (*exists) return record;
    if (payload.folder && payload.folder->id == *folder_id) {
        // A name this vault cannot open would break every folder list: such a folder is not made.
        if (!records::open_name(open, records::Grouping::Folder, *folder_id, payload.folder->name_enc))
            return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        if (auto made = records::insert_folder_if_missing(open.conn, open.vault_id, *folder_id,
                                                          payload.folder->name_enc, clock::now_rfc3339());
            !made)
            return tl::unexpected(made.error());
        return record;
    }
    record["folder_id"] = rows::Cell::null();
    return record;
}

}  // namespace

VaultResult<std::optional<RecordPayload>> load_record_payload(vault::UnlockedVault& open, std::string_view record_id) {
    auto& db = open.conn;
    auto row = records::select_record_row(db, open.vault_id, record_id);
    if (!row) return tl::unexpected(row.error());
    auto rows = rows::dump_rows(*row);
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::optional<RecordPayload>{};

    RecordPayload payload;
    payload.record = std::move(rows->front());
    auto fields = records::select_field_rows(db, record_id);
    if (!fields) return tl::unexpected(fields.error());
    auto field_rows = rows::dump_rows(*fields);
    if (!field_rows) return tl::unexpected(field_rows.error());
    payload.fields = std::move(*field_rows);
    auto tags = records::linked_tag_ids(db, record_id);
    if (!tags) return tl::unexpected(tags.error());
    payload.tag_ids = std::move(*tags);
    if (const std::string* folder_id = text_member(payload.record, "folder_id")) {
        auto name = records::folder_name_enc(db, open.vault_id, *folder_id);
        if (!name) return tl::unexpected(name.error());
        if (*name) payload.folder = PayloadFolder{*folder_id, std::move(**name)};
    }
    return std::optional<RecordPayload>(std::move(payload));
}

VaultResult<void> apply_remote_record(vault::UnlockedVault& open, const RecordPayload& payload,
                                      std::optional<std::string_view> expected_record_id) {
    const std::string* found = text_member(payload.record, "id");
    if (found == nullptr) return tl::unexpected(invalid());
    const std::string id = *found;
    if (expected_record_id && *expected_record_id != id) return tl::unexpected(invalid());

    auto& db = open.conn;
    {
        auto tx = database::Transaction::begin(db);
        if (!tx) return tl::unexpected(tx.error());
        auto own = fields_belong(db, payload.fields, id);
        if (!own) return tl::unexpected(own.error());
        if (!*own) return tl::unexpected(invalid());
        auto record = with_local_folder(open, payload);
        if (!record) return tl::unexpected(record.error());
        if (auto written = rows::restore_table(db, "records", blob_columns("records"), std::span(&*record, 1),
                                                 rows::RestoreMode::Update);
            !written)
            return written;
        if (auto removed = records::delete_fields(db, id); !removed) return removed;
        if (auto written = rows::restore_table(db, "record_fields", blob_columns("record_fields"), payload.fields,
                                                 rows::RestoreMode::Update);
            !written)
            return written;
        if (auto linked = records::replace_known_tag_links(db, id, payload.tag_ids); !linked) return linked;
        if (auto marked = records::mark_synced(db, id); !marked) return marked;
        if (auto committed = tx->commit(); !committed) return committed;
    }
    return records::refresh_index_entry(open, id);
}

}  // namespace qf::sync
