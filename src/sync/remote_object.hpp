// How a record travels between the devices of a vault: one signed object per record revision, its
// rows sealed under the vault's "sync" domain key, so that whoever can read the shared folder sees
// only a pseudonymous vault name, the record id, the revisions, the author's device id, a time and
// whether the record was deleted.
//
//   RemoteObject        the object file: compact JSON, signed by the author's device identity
//   RecordPayload       what is sealed inside: the record's rows as row objects
//   StoredConflictSide  one side of a conflict as kept at rest, still sealed
//
// Reading any of them is reading outside input: every reader refuses a missing or repeated key and
// skips keys it does not know, so a newer writer's additions stay readable here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/device.hpp"
#include "crypto/keys.hpp"
#include "src/rows/rows.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

// The version this program writes. Version 1 sealed the payload in the JSON form of a sealed value;
// version 2 in a compact binary form of a third less. Both are read; the signature covers the number.
inline constexpr std::uint8_t kObjectVersion = 2;

struct RemoteObject {
    std::uint8_t v = 1;
    std::string vault;  // the vault pseudonym
    std::string object_id;
    std::string object_type = "record";
    std::int64_t revision = 0;
    std::int64_t parent_revision = 0;
    std::string device_id;
    std::string created_at;
    bool tombstone = false;
    std::string payload_b64;
    std::string payload_hash;  // BLAKE3 of the sealed bytes, lower-case hex
    Bytes sig;                 // Ed25519 over signing_context
    bool operator==(const RemoteObject&) const = default;
};

// The record's folder, carried beside its row so that a folder made on one device after pairing
// exists on the others once one of its records arrives. The name stays sealed as stored.
struct PayloadFolder {
    std::string id;
    Bytes name_enc;
    bool operator==(const PayloadFolder&) const = default;
};

struct RecordPayload {
    rows::RowObject record;                 // the records row; empty in a tombstone
    std::vector<rows::RowObject> fields;    // its record_fields rows, in row order
    std::vector<std::string> tag_ids;       // its tag links, in the order they were made
    std::optional<PayloadFolder> folder;    // written only when the record is in a folder
    bool operator==(const RecordPayload&) const = default;

    // {"record":{},"fields":[],"tag_ids":[]}
    static RecordPayload tombstone() { return {}; }
};

struct StoredConflictSide {
    std::int64_t rev = 0;
    bool tomb = false;
    std::string payload_b64;
    // The device that signed the object, kept with the other side only; absent in sides stored
    // by earlier versions, which read on as before.
    std::optional<std::string> device;
    bool operator==(const StoredConflictSide&) const = default;
};

// The vault's name in the shared folder: 24 lower-case hex characters of a keyed BLAKE3 under the
// sync key, the same on every device of the vault.
std::string vault_pseudonym(const Key32& sync_key);
std::string vault_pseudonym(const vault::UnlockedVault& open);

// ("sync", pseudonym), ("object", record id), ("rev", decimal), ("tomb", "1" or "0").
Bytes payload_aad(std::string_view pseudonym, std::string_view record_id, std::int64_t revision, bool tombstone);

struct SealedRecordPayload {
    std::string payload_b64;
    std::string payload_hash;
};
// The payload's compact JSON sealed under the sync key for exactly this record, revision and flag,
// in the compact sealed form of object version 2. Opening takes either form.
VaultResult<SealedRecordPayload> seal_record_payload(const Key32& sync_key, std::string_view pseudonym,
                                                     std::string_view record_id, std::int64_t revision,
                                                     bool tombstone, const RecordPayload& payload);
// Checks payload_b64 against payload_hash, then opens it for the object's id, revision and flag under
// the local pseudonym. Every failure is SYNC_SIGNATURE_INVALID without a detail.
VaultResult<RecordPayload> open_remote_payload(const Key32& sync_key, std::string_view pseudonym,
                                               const RemoteObject& object);
// A side kept with a conflict, opened for that record; nothing when anything about it fails.
std::optional<RecordPayload> open_conflict_side(const vault::UnlockedVault& open, std::string_view pseudonym,
                                                std::string_view record_id, ByteView stored);

// The ten pairs the signature covers (payload_b64 and sig excluded; the hash stands for the payload).
Bytes signing_context(const RemoteObject& object);
// Puts the author's signature over signing_context into sig.
void sign_object(const DeviceIdentity& author, RemoteObject& object);
// Whether sig verifies under the author's public signing key (false for keys or signatures of the
// wrong length).
bool verify_object(ByteView public_signing_key, const RemoteObject& object);

// A new object of this device for the record: the payload sealed, hashed and signed, stamped now.
VaultResult<RemoteObject> build_remote_object(const vault::UnlockedVault& open, std::string_view record_id,
                                              std::int64_t revision, std::int64_t parent_revision, bool tombstone,
                                              const RecordPayload& payload);

// The byte forms. Readers answer SYNC_SIGNATURE_INVALID, without a detail, for anything that is not
// the type; writers do not fail.
Bytes remote_object_to_bytes(const RemoteObject& object);
VaultResult<RemoteObject> read_remote_object(ByteView bytes);
Bytes record_payload_to_bytes(const RecordPayload& payload);
VaultResult<RecordPayload> read_record_payload(ByteView bytes);
Bytes conflict_side_to_bytes(const StoredConflictSide& side);
VaultResult<StoredConflictSide> read_conflict_side(ByteView bytes);

}  // namespace qf::sync

namespace qf::contracts {

namespace sync_detail {
// One row object as a member of a stored document.
struct Row {
    static json::Status read(const json::Value& value, rows::RowObject& out) {
        return rows::read_row(value, out);
    }
    static void write(json::Writer& out, const rows::RowObject& row) { rows::write_row(out, row); }
};
inline constexpr Row row{};
}  // namespace sync_detail

template <>
inline constexpr auto contract<sync::RemoteObject> =
    Contract{"RemoteObject",
             Unknown::Ignore,
             F("v", &sync::RemoteObject::v),
             F("vault", &sync::RemoteObject::vault),
             F("object_id", &sync::RemoteObject::object_id),
             F("object_type", &sync::RemoteObject::object_type),
             F("revision", &sync::RemoteObject::revision),
             F("parent_revision", &sync::RemoteObject::parent_revision),
             F("device_id", &sync::RemoteObject::device_id),
             F("created_at", &sync::RemoteObject::created_at),
             F("tombstone", &sync::RemoteObject::tombstone),
             F("payload_b64", &sync::RemoteObject::payload_b64),
             F("payload_hash", &sync::RemoteObject::payload_hash),
             F("sig", &sync::RemoteObject::sig, base64)};

template <>
inline constexpr auto contract<sync::PayloadFolder> = Contract{
    "PayloadFolder", Unknown::Ignore, F("id", &sync::PayloadFolder::id),
    F("name_enc", &sync::PayloadFolder::name_enc, base64)};

template <>
inline constexpr auto contract<sync::RecordPayload> =
    Contract{"RecordPayload",
             Unknown::Ignore,
             F("record", &sync::RecordPayload::record, sync_detail::row),
             F("fields", &sync::RecordPayload::fields, rows::row_list),
             F("tag_ids", &sync::RecordPayload::tag_ids),
             F("folder", &sync::RecordPayload::folder)};

template <>
inline constexpr auto contract<sync::StoredConflictSide> =
    Contract{"StoredConflictSide", Unknown::Ignore, F("rev", &sync::StoredConflictSide::rev),
             F("tomb", &sync::StoredConflictSide::tomb), F("payload_b64", &sync::StoredConflictSide::payload_b64),
             F("device", &sync::StoredConflictSide::device)};

}  // namespace qf::contracts
