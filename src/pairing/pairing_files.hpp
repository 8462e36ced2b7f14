// What the two devices of a pairing share: the pairing folder and its file names, the token that
// names one pairing, the invite, request, reveal and grant files with the tables document sealed
// inside the grant, the pairing key, the four confirmation words and the request hash.
//
// The invite code passes from one screen to the other and never into the folder: files are named
// by a digest of it, and the invite and the request carry a MAC under a key derived from it, so
// only someone shown the code can make a request the inviting device lists. The words are a short
// authentication string, as numeric comparison makes one: the invite commits to a random value of
// the inviting device, the request carries a random value of the joining device, and the inviting
// device reveals its value (in the reveal file, under a MAC only the two devices can make) for the
// first request it lists and for no other. The words come from a key of the two devices' key
// exchange, the exact bytes of the invite and the request and the revealed value, so whoever puts
// files of their own in place of either device's fixes them before the value they depend on is
// known: each attempt is one fresh guess at 40 bits, seen by the user. A request has one encoding
// only, the request hash ties an approval to the request bytes whose words the user compared, and
// the grant opens only under the pairing key, which needs the secret of one of the two devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "src/rows/rows.hpp"

namespace qf::pairing {

// The subfolder of the transfer folder that holds the pairing files.
inline constexpr std::string_view kPairingDirName = "pairing";

// The format ("v") of the pairing files this build writes: 2 since the invite carries a commitment
// and the request a random value of its own. Invites and requests of format 1 lack them and do not
// read.
inline constexpr std::uint8_t kPairingFormat = 2;

// How long an invite may be answered and approved after it was written.
inline constexpr std::int64_t kInviteLifetimeSeconds = 30 * 60;

// The largest invite, request or reveal file read, and the largest grant (it carries whole tables).
inline constexpr std::uint64_t kMaxSmallPairingFile = 64 * 1024;
inline constexpr std::uint64_t kMaxGrantFile = 16 * 1024 * 1024;

// "token" in each file is the pairing's name (pairing_name of the code), never the code itself.
struct InviteFile {
    std::uint8_t v = kPairingFormat;
    std::string token;
    std::string vault_pseudonym;
    std::string inviter_device_id;
    DevicePublic inviter_public;
    std::string created_at;
    // commitment_of the inviting device's secret value of this invite; an invite of the first
    // format has none (it reads, so that the joining device can say where it came from).
    std::optional<std::string> commitment;
    std::string mac;  // see authenticate
};

struct RequestFile {
    std::uint8_t v = kPairingFormat;
    std::string token;
    DevicePublic joiner_public;
    std::string platform;
    std::string created_at;
    Bytes nonce;      // 32 random bytes of the joining device, new for every request
    std::string mac;  // see authenticate
};

// The inviting device's secret value of an invite, revealed for the one request the invite
// answers: only a file whose MAC is make_reveal's, for that request's hash, counts.
struct RevealFile {
    std::uint8_t v = kPairingFormat;
    std::string token;
    std::string request_hash;
    Bytes nonce;
    std::string mac;
};

struct GrantFile {
    std::uint8_t v = kPairingFormat;
    std::string token;
    SealedBlob vault_id_sealed;
    SealedBlob master_envelope_sealed;
    SealedBlob tables_sealed;
    std::string joiner_device_id;
};

// The tables a joining device starts from; only ever stored sealed inside a grant.
struct ShellTables {
    std::vector<rows::RowObject> vault_meta;
    std::vector<rows::RowObject> domain_keys;
    std::vector<rows::RowObject> devices;
    std::vector<rows::RowObject> folders;
    std::vector<rows::RowObject> tags;
    std::string joiner_device_id;
};

// INVALID_INPUT unless the token is exactly 32 characters of "0"-"9" and "a"-"f". Checked before
// any path is built from it.
VaultResult<void> check_token(std::string_view token);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string new_token();

// The name of the pairing of a code in the folder and in the files' "token" members: 64 lower-case
// hexadecimal characters of a domain-separated BLAKE3 digest of the code.
std::string pairing_name(std::string_view token);
// True for a name of that form (checked before a name found in the folder is used).
bool is_pairing_name(std::string_view name);

// Names the file's pairing and sets its MAC: keyed BLAKE3, under a key derived from the code, of
// every other member (one unambiguous encoding), so that no member can be changed or the file
// moved to another pairing without the code.
void authenticate(InviteFile& invite, std::string_view token);
void authenticate(RequestFile& request, std::string_view token);
// True when the file's MAC is the one the code gives (compared in constant time).
bool is_authentic(const InviteFile& invite, std::string_view token);
bool is_authentic(const RequestFile& request, std::string_view token);

// {transfer}/pairing, and the four files of a code in it (named by pairing_name).
std::filesystem::path pairing_dir(const std::filesystem::path& transfer_dir);
std::filesystem::path invite_path(const std::filesystem::path& transfer_dir, std::string_view token);
std::filesystem::path request_path(const std::filesystem::path& transfer_dir, std::string_view token);
std::filesystem::path reveal_path(const std::filesystem::path& transfer_dir, std::string_view token);
std::filesystem::path grant_path(const std::filesystem::path& transfer_dir, std::string_view token);

// The byte forms: invite and request pretty-printed (two blanks, no final line feed), the reveal,
// the grant and the tables document compact.
std::string invite_to_text(const InviteFile& invite);
std::string request_to_text(const RequestFile& request);
std::string reveal_to_text(const RevealFile& reveal);
std::string grant_to_text(const GrantFile& grant);
// The tables document holds sealed keys and names only; it is still handled as a secret.
SecretString tables_to_text(const ShellTables& tables);

// Strict readers: every member required, none twice, unknown members skipped, "v" any 0..255.
// The error is the reader's one-line text.
tl::expected<InviteFile, std::string> read_invite(ByteView bytes);
tl::expected<RequestFile, std::string> read_request(ByteView bytes);
tl::expected<RevealFile, std::string> read_reveal(ByteView bytes);
tl::expected<GrantFile, std::string> read_grant(ByteView bytes);
tl::expected<ShellTables, std::string> read_tables(ByteView bytes);

// A pairing file read whole from outside: no symbolic link followed, regular files only, at most
// `max_bytes`. Any failure (missing, a link, too large, unreadable) is an error.
VaultResult<Bytes> read_pairing_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Written whole (temporary file in the pairing folder, 0600, rename over the name: a symbolic link
// planted under the name is replaced, never followed).
VaultResult<void> write_pairing_file(const std::filesystem::path& path, std::string_view text);
// True when a folder stands under the name, which no file can be renamed over: anyone who can write
// the transfer folder can put one there, without the code.
bool held_by_folder(const std::filesystem::path& path);
// True when a regular file stands under the name (a symbolic link is not followed, and is none).
bool holds_file(const std::filesystem::path& path);

// A request as a device of this program writes it, before it is listed or enters the registry:
// keys of their lengths (32 bytes each), an exchange key of no small order, a random value of 32
// bytes, a platform label that passes the device label rule (left trimmed). Refusals: INVALID_INPUT
// "join request refused: " followed by what is wrong.
VaultResult<void> check_request(RequestFile& request);

// HKDF-SHA256 of the X25519 agreement of the two devices, salted with the token's 32 ASCII bytes,
// with the pairing label as info. VAULT_CORRUPT "exchange key must be 32 bytes" for a key of
// another length; INVALID_INPUT "exchange key must be a valid X25519 public key" for a key of small
// order, which would give a key anyone can compute.
VaultResult<Key32> pairing_key(const DeviceIdentity& own, ByteView other_exchange, std::string_view token);

// Four words of the first 1,024 of the word list from the BLAKE3 hash of invite then request.
std::string sas_words(ByteView invite, ByteView request);

// The commitment an invite carries to the inviting device's secret value: 64 lower-case
// hexadecimal characters of a domain-separated BLAKE3 digest of it.
std::string commitment_of(ByteView inviter_nonce);
// True for a text of that form.
bool is_commitment(std::string_view text);

// The reveal of the inviting device's value for the request of `request_hash`, with a MAC under a
// key derived from the two devices' X25519 agreement (salted with the token): only the inviting
// device and the joining device whose request it answers can make one. Refusals as pairing_key's.
VaultResult<RevealFile> make_reveal(const DeviceIdentity& own, ByteView other_exchange, std::string_view token,
                                    std::string_view request_hash, const Key32& inviter_nonce);
// True when the reveal is the one make_reveal gives for this pairing and the request of
// `request_hash`, and its value is the one `commitment` (from the invite as read) commits to.
bool is_revealed(const RevealFile& reveal, const DeviceIdentity& own, ByteView other_exchange,
                 std::string_view token, std::string_view request_hash, std::string_view commitment);
// True when the reveal, named for this pairing, holds the value `commitment` commits to, whichever
// request it names: until the inviting device reveals that value, nobody else knows it.
bool reveals_committed_value(const RevealFile& reveal, std::string_view token, std::string_view commitment);

// The four words the two screens show, from BLAKE3 keyed with a key derived from the two devices'
// X25519 agreement (salted with the token) over the exact bytes of the invite and of the request
// (which hold the commitment and the joining device's value) and the inviting device's revealed
// value. Only the holder of one of the two secrets can tell which words the files give, and nobody
// can know them before the value is revealed, which happens only once the request is fixed: who
// puts a request or an invite of their own in place of a device's gets one fresh guess at the
// words per attempt, which the user sees. Refusals as pairing_key's.
VaultResult<std::string> confirmation_words(const DeviceIdentity& own, ByteView other_exchange,
                                            std::string_view token, ByteView invite, ByteView request,
                                            ByteView inviter_nonce);

// Whether the request's bytes are exactly those request_to_text writes for what they parse to: one
// encoding only, no member the reader skips, so that nobody can try other encodings of the same
// request.
bool is_canonical(const RequestFile& request, ByteView bytes);

// Two digests or MACs as text compared over all their bytes (no early stop); the empty text
// matches nothing.
bool same_digest(std::string_view a, std::string_view b);

// BLAKE3 of the request file's bytes, 64 lower-case hexadecimal characters.
std::string request_hash(ByteView request);

// The associated data of a grant part: ("pairing", token), ("part", part).
Bytes grant_part_aad(std::string_view token, std::string_view part);
inline constexpr std::string_view kPartVaultId = "vault_id";
inline constexpr std::string_view kPartMasterEnvelope = "master_env";
inline constexpr std::string_view kPartTables = "tables";

}  // namespace qf::pairing

namespace qf::contracts {
template <>
inline constexpr auto contract<pairing::InviteFile> =
    Contract{"InviteFile",
             Unknown::Ignore,
             F("v", &pairing::InviteFile::v),
             F("token", &pairing::InviteFile::token),
             F("vault_pseudonym", &pairing::InviteFile::vault_pseudonym),
             F("inviter_device_id", &pairing::InviteFile::inviter_device_id),
             F("inviter_public", &pairing::InviteFile::inviter_public),
             F("created_at", &pairing::InviteFile::created_at),
             F("commitment", &pairing::InviteFile::commitment),
             F("mac", &pairing::InviteFile::mac)};
template <>
inline constexpr auto contract<pairing::RequestFile> =
    Contract{"RequestFile",
             Unknown::Ignore,
             F("v", &pairing::RequestFile::v),
             F("token", &pairing::RequestFile::token),
             F("joiner_public", &pairing::RequestFile::joiner_public),
             F("platform", &pairing::RequestFile::platform),
             F("created_at", &pairing::RequestFile::created_at),
             F("nonce", &pairing::RequestFile::nonce, base64),
             F("mac", &pairing::RequestFile::mac)};
template <>
inline constexpr auto contract<pairing::RevealFile> =
    Contract{"RevealFile",
             Unknown::Ignore,
             F("v", &pairing::RevealFile::v),
             F("token", &pairing::RevealFile::token),
             F("request_hash", &pairing::RevealFile::request_hash),
             F("nonce", &pairing::RevealFile::nonce, base64),
             F("mac", &pairing::RevealFile::mac)};
template <>
inline constexpr auto contract<pairing::GrantFile> =
    Contract{"GrantFile",
             Unknown::Ignore,
             F("v", &pairing::GrantFile::v),
             F("token", &pairing::GrantFile::token),
             F("vault_id_sealed", &pairing::GrantFile::vault_id_sealed),
             F("master_envelope_sealed", &pairing::GrantFile::master_envelope_sealed),
             F("tables_sealed", &pairing::GrantFile::tables_sealed),
             F("joiner_device_id", &pairing::GrantFile::joiner_device_id)};
template <>
inline constexpr auto contract<pairing::ShellTables> =
    Contract{"ShellTables",
             Unknown::Ignore,
             F("vault_meta", &pairing::ShellTables::vault_meta, rows::row_list),
             F("domain_keys", &pairing::ShellTables::domain_keys, rows::row_list),
             F("devices", &pairing::ShellTables::devices, rows::row_list),
             F("folders", &pairing::ShellTables::folders, rows::row_list),
             F("tags", &pairing::ShellTables::tags, rows::row_list),
             F("joiner_device_id", &pairing::ShellTables::joiner_device_id)};
}  // namespace qf::contracts
