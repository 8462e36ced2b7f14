#include "src/sync/remote_object.hpp"

#include <optional>
#include <string>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"

namespace qf::sync {

namespace {

// Names the purpose and its version; no other label of the program is this text.
constexpr std::string_view kPseudonymLabel = "qfvault-sync-pseudonym/1";
static_assert(kPseudonymLabel.size() == 24);
constexpr std::size_t kPseudonymChars = 24;

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

const Key32& sync_key_of(const vault::UnlockedVault& open) { return open.keys.domain(vault::Domain::Sync); }

template <class T>
VaultResult<T> read_as(ByteView bytes) {
    auto read = contracts::read_outside_document<T>(bytes);
    if (!read) return tl::unexpected(invalid());
    return std::move(*read);
}

// The sealed payload of the second object version on: this tag byte, the nonce, then the
// ciphertext with its tag, where the first version held the sealed value's JSON form (nonce and
// ciphertext in Base64 once more, inside the Base64 of the object). That form always begins with
// "{", so the first byte tells the two apart, in an object and in a conflict side kept at rest.
constexpr std::uint8_t kCompactSealed = 0x02;
constexpr std::size_t kNonceBytes = 24, kTagBytes = 16;

Bytes compact_sealed(const SealedBlob& blob) {
    Bytes out;
    out.reserve(1 + blob.n.size() + blob.ct.size());
    out.push_back(kCompactSealed);
    out.insert(out.end(), blob.n.begin(), blob.n.end());
    out.insert(out.end(), blob.ct.begin(), blob.ct.end());
    return out;
}

std::optional<SealedBlob> read_sealed(ByteView bytes) {
    if (bytes.empty() || bytes[0] != kCompactSealed) {
        auto blob = aead::sealed_from_bytes(bytes);
        if (!blob) return std::nullopt;
        return std::move(*blob);
    }
    if (bytes.size() < 1 + kNonceBytes + kTagBytes) return std::nullopt;
    SealedBlob blob;
    blob.n.assign(bytes.begin() + 1, bytes.begin() + 1 + kNonceBytes);
    blob.ct.assign(bytes.begin() + 1 + kNonceBytes, bytes.end());
    return blob;
}

// The sealed bytes of a payload opened for one record, revision and flag.
VaultResult<RecordPayload> open_sealed_bytes(const Key32& sync_key, std::string_view pseudonym,
                                             std::string_view record_id, std::int64_t revision, bool tombstone,
                                             ByteView sealed_bytes) {
    auto blob = read_sealed(sealed_bytes);
    if (!blob) return tl::unexpected(invalid());
    auto plain = aead::open(sync_key, payload_aad(pseudonym, record_id, revision, tombstone), *blob);
    if (!plain) return tl::unexpected(invalid());
    return read_record_payload(ByteView(plain->data(), plain->size()));
}

}  // namespace

std::string vault_pseudonym(const Key32& sync_key) {
    return hashes::keyed_fingerprint(sync_key, as_bytes(kPseudonymLabel)).substr(0, kPseudonymChars);
}

std::string vault_pseudonym(const vault::UnlockedVault& open) { return vault_pseudonym(sync_key_of(open)); }

Bytes payload_aad(std::string_view pseudonym, std::string_view record_id, std::int64_t revision, bool tombstone) {
    const std::string rev = std::to_string(revision);
    return aad::context({{"sync", pseudonym}, {"object", record_id}, {"rev", rev}, {"tomb", tombstone ? "1" : "0"}});
}

VaultResult<SealedRecordPayload> seal_record_payload(const Key32& sync_key, std::string_view pseudonym,
                                                     std::string_view record_id, std::int64_t revision,
                                                     bool tombstone, const RecordPayload& payload) {
    const Bytes plain = record_payload_to_bytes(payload);
    auto sealed = aead::seal(sync_key, payload_aad(pseudonym, record_id, revision, tombstone), plain);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    const Bytes bytes = compact_sealed(*sealed);
    return SealedRecordPayload{b64::serialize(bytes), hashes::blake3_hex(bytes)};
}

VaultResult<RecordPayload> open_remote_payload(const Key32& sync_key, std::string_view pseudonym,
                                               const RemoteObject& object) {
    auto bytes = b64::deserialize(object.payload_b64);
    if (!bytes) return tl::unexpected(invalid());
    // The hash is what the signature covers: the bytes must be exactly those, in lower case.
    if (hashes::blake3_hex(*bytes) != object.payload_hash) return tl::unexpected(invalid());
    // The version names the payload's form: the first holds the JSON form, the second the compact
    // one. A version this build does not know is refused, not read as one it does.
    const bool compact = !bytes->empty() && (*bytes)[0] == kCompactSealed;
    if (!(object.v == 1 && !compact) && !(object.v == kObjectVersion && compact)) return tl::unexpected(invalid());
    return open_sealed_bytes(sync_key, pseudonym, object.object_id, object.revision, object.tombstone, *bytes);
}

std::optional<RecordPayload> open_conflict_side(const vault::UnlockedVault& open, std::string_view pseudonym,
                                                std::string_view record_id, ByteView stored) {
    auto side = read_conflict_side(stored);
    if (!side) return std::nullopt;
    auto bytes = b64::deserialize(side->payload_b64);
    if (!bytes) return std::nullopt;
    auto payload = open_sealed_bytes(sync_key_of(open), pseudonym, record_id, side->rev, side->tomb, *bytes);
    if (!payload) return std::nullopt;
    return std::move(*payload);
}

Bytes signing_context(const RemoteObject& o) {
    const std::string v = std::to_string(o.v), rev = std::to_string(o.revision),
                      parent = std::to_string(o.parent_revision);
    return aad::context({{"v", v},
                         {"vault", o.vault},
                         {"object", o.object_id},
                         {"type", o.object_type},
                         {"rev", rev},
                         {"parent", parent},
                         {"device", o.device_id},
                         {"at", o.created_at},
                         {"tomb", o.tombstone ? "1" : "0"},
                         {"payload", o.payload_hash}});
}

void sign_object(const DeviceIdentity& author, RemoteObject& object) {
    const Signature sig = author.sign(signing_context(object));
    object.sig.assign(sig.begin(), sig.end());
}

bool verify_object(ByteView public_signing_key, const RemoteObject& object) {
    return device::verify_signature(public_signing_key, signing_context(object), object.sig);
}

VaultResult<RemoteObject> build_remote_object(const vault::UnlockedVault& open, std::string_view record_id,
                                              std::int64_t revision, std::int64_t parent_revision, bool tombstone,
                                              const RecordPayload& payload) {
    RemoteObject object;
    object.v = kObjectVersion;
    object.vault = vault_pseudonym(open);
    object.object_id = std::string(record_id);
    object.revision = revision;
    object.parent_revision = parent_revision;
    object.device_id = open.device_id;
    object.created_at = clock::now_rfc3339();
    object.tombstone = tombstone;
    auto sealed = seal_record_payload(sync_key_of(open), object.vault, record_id, revision, tombstone, payload);
    if (!sealed) return tl::unexpected(sealed.error());
    object.payload_b64 = std::move(sealed->payload_b64);
    object.payload_hash = std::move(sealed->payload_hash);
    sign_object(open.identity, object);
    return object;
}

Bytes remote_object_to_bytes(const RemoteObject& object) { return contracts::to_bytes(object, 512); }

VaultResult<RemoteObject> read_remote_object(ByteView bytes) { return read_as<RemoteObject>(bytes); }

Bytes record_payload_to_bytes(const RecordPayload& payload) {
    // Written by hand so that a record in no folder gives no "folder" member at all: the tombstone
    // payload stays exactly {"record":{},"fields":[],"tag_ids":[]}.
    json::Writer out(1024);
    out.begin_object();
    out.key("record");
    rows::write_row(out, payload.record);
    out.key("fields");
    rows::RowList::write(out, payload.fields);
    out.key("tag_ids");
    contracts::write(out, payload.tag_ids);
    if (payload.folder) {
        out.key("folder");
        contracts::write(out, *payload.folder);
    }
    out.end_object();
    return out.bytes();
}

VaultResult<RecordPayload> read_record_payload(ByteView bytes) { return read_as<RecordPayload>(bytes); }

Bytes conflict_side_to_bytes(const StoredConflictSide& side) { return contracts::to_bytes(side, 256); }

VaultResult<StoredConflictSide> read_conflict_side(ByteView bytes) { return read_as<StoredConflictSide>(bytes); }

}  // namespace qf::sync
