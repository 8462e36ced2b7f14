/*
 * Turns an invite code and the two devices' keys into everything a pairing exchanges: file names,
 * MACs, sealing keys and the words shown to the user. The code alone gives the file names and the
 * key of the invite and request MACs. Together with the devices' key agreement it gives three more
 * keys, one per label, for the grant, the reveal and the words. Structs pass through authenticate
 * or make_reveal, then a *_to_text function, then write_pairing_file; the way back is
 * read_pairing_file, a read_* function and then the checks. Hashes and words are taken over file
 * bytes, so both devices must use the bytes exactly as written.
 */
#include "src/pairing/pairing_files.hpp"

#include <array>
#include <span>

#include "base/json/write.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "crypto/aad.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"
#include "crypto/mac.hpp"
#include "crypto/wordlist.hpp"
#include "src/devices/devices.hpp"

namespace qf::pairing {

namespace {

// Names the purpose and its version; both devices use exactly this text, and no other label of
// the program is this text.
constexpr std::string_view kPairingLabel = "qfvault-pairing/1";
// Two devices whose labels differ by one character derive different keys and cannot complete a
// pairing. The assertion notices only a change of length: 15 characters of name and 2 of "/1" make
// 17.
static_assert(kPairingLabel.size() == 17);

// The MAC key of the invite and request files is derived from the code with this label.
constexpr std::string_view kFileMacLabel = "qfvault-pairing-file-mac/1";

// A token is 16 bytes in hexadecimal, and a name or commitment is a 32-byte digest in hexadecimal,
// hence 32 and 64 characters.
constexpr std::size_t kTokenChars = 32;
constexpr std::size_t kNameChars = 64;
constexpr std::size_t kNonceBytes = 32;
constexpr std::string_view kUnusableExchangeKey = "exchange key must be a valid X25519 public key";
constexpr char kHex[] = "0123456789abcdef";

// Upper-case letters give -1 like any other stranger, so a value has one accepted spelling: "a7"
// passes and "A7" does not.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    bool ok = text.size() == length;
    for (char c : text) ok = ok && hex_value(c) >= 0;
    return ok;
}

// The name holds the digest and not the code. For "invite-" it has 7 + 64 + 5 = 76 characters.
std::string file_name(std::string_view prefix, std::string_view token) {
    std::string name(prefix);
    name.append(pairing_name(token)).append(".json");
    return name;
}

// The code is the input key here and the salt is empty, whereas agreed_key uses the code as the
// salt. Writer and checker both come through here with the same list, whose order and names are
// part of what is authenticated.
std::string file_mac(std::string_view token, std::span<const aad::Pair> members) {
    auto key = mac::hkdf_sha256_key({}, as_bytes(token), as_bytes(kFileMacLabel));
    // HKDF of 32 bytes cannot fail; an empty MAC would match no file.
    if (!key) return {};
    return hashes::keyed_fingerprint(*key, aad::context(members));
}

// Covers every member except the MAC itself. A member added to InviteFile has to be added here
// too, or it could be changed without the MAC noticing. An absent commitment is entered as empty
// text.
std::string invite_mac(const InviteFile& f, std::string_view token) {
    const std::string v = std::to_string(f.v), commitment = f.commitment.value_or(std::string());
    const aad::Pair members[] = {{"file", "invite"},
                                 {"v", v},
                                 {"token", f.token},
                                 {"vault_pseudonym", f.vault_pseudonym},
                                 {"inviter_device_id", f.inviter_device_id},
                                 {"signing", ByteView(f.inviter_public.signing)},
                                 {"exchange", ByteView(f.inviter_public.exchange)},
                                 {"created_at", f.created_at},
                                 {"commitment", commitment}};
    return file_mac(token, members);
}

// As invite_mac, with "request" as the file kind, so that a MAC made for one kind of file does not
// fit the other.
std::string request_mac(const RequestFile& f, std::string_view token) {
    const std::string v = std::to_string(f.v);
    const aad::Pair members[] = {{"file", "request"},
                                 {"v", v},
                                 {"token", f.token},
                                 {"signing", ByteView(f.joiner_public.signing)},
                                 {"exchange", ByteView(f.joiner_public.exchange)},
                                 {"platform", f.platform},
                                 {"created_at", f.created_at},
                                 {"nonce", ByteView(f.nonce)}};
    return file_mac(token, members);
}


}  // namespace

VaultResult<void> check_token(std::string_view token) {
    if (!is_lower_hex(token, kTokenChars)) return tl::unexpected(VaultError::invalid_input("invite code must be 32 characters of 0-9 and a-f"));
    return {};
}

std::string new_token() {
    std::array<std::uint8_t, kTokenChars / 2> raw{};
    random::fill(raw);
    std::string token;
    token.reserve(kTokenChars);
    for (std::uint8_t b : raw) {
        // High half first: the byte 0xa7 becomes "a7". 16 bytes give the 32 characters that
        // check_token demands.
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0x0f]);
    }
    return token;
}

// Differences are gathered with OR, so the time does not depend on where the first one lies; only
// a length mismatch or empty text returns early. Empty must fail because it stands for "none"
// elsewhere: a MAC whose key could not be derived, or an invite not yet bound to a request.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The "pairing_name" tag keeps this digest apart from others made of the same input, such as those
// tagged "pairing_commitment".
std::string pairing_name(std::string_view token) {
    return hashes::blake3_hex(aad::context({{"pairing_name", token}}));
}

bool is_pairing_name(std::string_view name) { return is_lower_hex(name, kNameChars); }

// The token goes in first because the MAC covers it. All other members must be final by now: a
// later change to any of them makes is_authentic fail.
void authenticate(InviteFile& invite, std::string_view token) {
    invite.token = pairing_name(token);
    invite.mac = invite_mac(invite, token);
}
void authenticate(RequestFile& request, std::string_view token) {
    request.token = pairing_name(token);
    request.mac = request_mac(request, token);
}
// The MAC is computed afresh from the members as read, so a changed member and a wrong code both
// show up as a mismatch.
bool is_authentic(const InviteFile& invite, std::string_view token) {
    return same_digest(invite.mac, invite_mac(invite, token));
}
bool is_authentic(const RequestFile& request, std::string_view token) {
    return same_digest(request.mac, request_mac(request, token));
}

std::filesystem::path pairing_dir(const std::filesystem::path& transfer_dir) { return transfer_dir / kPairingDirName; }
std::filesystem::path invite_path(const std::filesystem::path& transfer_dir, std::string_view token) {
    return pairing_dir(transfer_dir) / file_name("invite-", token);
}
std::filesystem::path request_path(const std::filesystem::path& transfer_dir, std::string_view token) {
    return pairing_dir(transfer_dir) / file_name("request-", token);
}
std::filesystem::path reveal_path(const std::filesystem::path& transfer_dir, std::string_view token) {
    return pairing_dir(transfer_dir) / file_name("reveal-", token);
}
std::filesystem::path grant_path(const std::filesystem::path& transfer_dir, std::string_view token) {
    return pairing_dir(transfer_dir) / file_name("grant-", token);
}

std::string invite_to_text(const InviteFile& invite) { return json::indented(contracts::to_json(invite), 2); }
// This layout is also the one is_canonical accepts. Changing the indentation or the member order
// would make requests written by other builds fail there.
std::string request_to_text(const RequestFile& request) { return json::indented(contracts::to_json(request), 2); }
std::string reveal_to_text(const RevealFile& reveal) { return contracts::to_json(reveal); }
std::string grant_to_text(const GrantFile& grant) { return contracts::to_json(grant); }
SecretString tables_to_text(const ShellTables& tables) { return contracts::to_secret_json(tables, 4096); }

// The readers differ only in the document type they select. They check form alone; MACs, key
// lengths and commitments are left to is_authentic, check_request and is_revealed.
tl::expected<InviteFile, std::string> read_invite(ByteView bytes) {
    return contracts::read_outside_document<InviteFile>(bytes);
}
tl::expected<RequestFile, std::string> read_request(ByteView bytes) {
    return contracts::read_outside_document<RequestFile>(bytes);
}
tl::expected<RevealFile, std::string> read_reveal(ByteView bytes) {
    return contracts::read_outside_document<RevealFile>(bytes);
}
tl::expected<GrantFile, std::string> read_grant(ByteView bytes) {
    return contracts::read_outside_document<GrantFile>(bytes);
}
tl::expected<ShellTables, std::string> read_tables(ByteView bytes) {
    return contracts::read_outside_document<ShellTables>(bytes);
}

VaultResult<Bytes> read_pairing_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = files::read_capped(path, max_bytes);
    if (!read) return tl::unexpected(read.error());
    // There are two layers to unwrap: the outer one carries a read error, and the inner one is
    // empty when the file exceeds the cap. Both become errors, so a caller never gets a truncated
    // file.
    if (!*read) return tl::unexpected(files::larger_than(max_bytes));
    return std::move(**read);
}

VaultResult<void> write_pairing_file(const std::filesystem::path& path, std::string_view text) {
    return files::write_whole_text(path, text);
}

// symlink_status looks at the name itself, so a link to a folder is not a folder here. A missing
// name or a failed lookup gives false as well.
bool held_by_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// False does not mean the name is free: a symbolic link gives false both here and in
// held_by_folder.
bool holds_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

VaultResult<void> check_request(RequestFile& request) {
    const auto refused = [](std::string_view what) {
        return tl::unexpected(VaultError::invalid_input("join request refused: " + std::string(what)));
    };
    // The checks run in order and the first failure is the one reported. Both lengths are settled
    // before the exchange key is examined as a curve point.
    if (request.joiner_public.signing.size() != 32) return refused("signing key must be 32 bytes");
    if (request.joiner_public.exchange.size() != 32) return refused("exchange key must be 32 bytes");
    if (!device::usable_exchange_key(request.joiner_public.exchange)) return refused(kUnusableExchangeKey);
    if (request.nonce.size() != kNonceBytes) return refused("nonce must be 32 bytes");
    auto platform = devices::device_label(request.platform, "platform label");
    if (!platform) return refused(platform.error().detail());
    // This may alter the request, since the label comes back trimmed. is_authentic and
    // is_canonical compare against the members as read, so they have to run before this function,
    // or a request with a trimmed label would fail them.
    request.platform = std::string(*platform);
    return {};
}

namespace {

// HKDF-SHA256 of the two devices' agreement, salted with the token, under `label`.
VaultResult<Key32> agreed_key(const DeviceIdentity& own, ByteView other_exchange, std::string_view token,
                              std::string_view label) {
    // Each device passes its own identity and the other's public key; X25519 gives both the same
    // shared secret, and so the same key for the same token and label.
    if (other_exchange.size() != 32) return tl::unexpected(VaultError::vault_corrupt("exchange key must be 32 bytes"));
    if (!device::usable_exchange_key(other_exchange))
        return tl::unexpected(VaultError::invalid_input(std::string(kUnusableExchangeKey)));
    auto shared = own.agree(other_exchange);
    if (!shared) return tl::unexpected(errors::from_crypto(shared.error()));
    // The label is what separates the keys: one agreement and one token give unrelated keys for
    // the grant, the reveal and the words, so none of them can stand in for another.
    auto key = mac::hkdf_sha256_key(as_bytes(token), shared->view(), as_bytes(label));
    if (!key) return tl::unexpected(VaultError::internal("pairing KDF"));
    return std::move(*key);
}

}  // namespace

VaultResult<Key32> pairing_key(const DeviceIdentity& own, ByteView other_exchange, std::string_view token) {
    return agreed_key(own, other_exchange, token, kPairingLabel);
}

namespace {

Bytes joined_files(ByteView invite, ByteView request) {
    Bytes joined(invite.begin(), invite.end());
    joined.insert(joined.end(), request.begin(), request.end());
    return joined;
}

// The words of a 64-character hexadecimal digest.
std::string words_of(const std::string& hex) {
    // Byte i is made of characters 2i and 2i + 1. The text must be lower-case hexadecimal of at
    // least 16 characters, as the last word reads byte 7; nothing is checked here.
    auto byte_at = [&](std::size_t i) {
        return static_cast<unsigned>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    };
    std::string words;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each word takes two bytes and uses 10 bits of them: all of the first and the top two of
        // the second. Bytes 0xa7 and 0xc3 give 167 * 4 + 3 = 671. The largest index is 255 * 4 + 3
        // = 1023, and four words use 40 bits of the digest.
        const unsigned index = byte_at(2 * i) * 4 + (byte_at(2 * i + 1) >> 6);
        if (i > 0) words.push_back(' ');
        words.append(WORDLIST[index]);
    }
    return words;
}

// The keys of the reveal's MAC and of the confirmation words; like the pairing key, but each under
// a label of its own.
constexpr std::string_view kRevealLabel = "qfvault-pairing-reveal/1";
constexpr std::string_view kWordsLabel = "qfvault-pairing-words/2";

// Covers every member but the MAC, so the revealed value is tied to one pairing and one request
// hash.
std::string reveal_mac(const Key32& key, const RevealFile& f) {
    const std::string v = std::to_string(f.v);
    return hashes::keyed_fingerprint(key, aad::context({{"file", "reveal"},
                                                        {"v", v},
                                                        {"token", f.token},
                                                        {"request_hash", f.request_hash},
                                                        {"nonce", ByteView(f.nonce)}}));
}

}  // namespace

// No key enters here, unlike in confirmation_words: these words follow from the bytes of the two
// files alone.
std::string sas_words(ByteView invite, ByteView request) {
    return words_of(hashes::blake3_hex(joined_files(invite, request)));
}

std::string commitment_of(ByteView inviter_nonce) {
    return hashes::blake3_hex(aad::context({{"pairing_commitment", inviter_nonce}}));
}

bool is_commitment(std::string_view text) { return is_lower_hex(text, kNameChars); }

VaultResult<RevealFile> make_reveal(const DeviceIdentity& own, ByteView other_exchange, std::string_view token,
                                    std::string_view request_hash, const Key32& inviter_nonce) {
    auto key = agreed_key(own, other_exchange, token, kRevealLabel);
    if (!key) return tl::unexpected(key.error());
    RevealFile reveal;
    reveal.token = pairing_name(token);
    reveal.request_hash = std::string(request_hash);
    reveal.nonce = Bytes(inviter_nonce.view().begin(), inviter_nonce.view().end());
    // The MAC comes last, once all the members it covers are set.
    reveal.mac = reveal_mac(*key, reveal);
    return reveal;
}

bool is_revealed(const RevealFile& reveal, const DeviceIdentity& own, ByteView other_exchange,
                 std::string_view token, std::string_view request_hash, std::string_view commitment) {
    auto key = agreed_key(own, other_exchange, token, kRevealLabel);
    // A key that cannot be agreed, for instance because the other side's key is of small order,
    // counts as "not revealed" and not as an error of its own.
    if (!key) return false;
    // Every check runs: which one failed tells nobody anything.
    bool ok = reveal.token == pairing_name(token);
    // `ok` stands on the right of && so that the comparison runs even after an earlier check has
    // failed; the other way round it would be skipped.
    ok = same_digest(reveal.request_hash, request_hash) && ok;
    ok = same_digest(reveal.mac, reveal_mac(*key, reveal)) && ok;
    ok = reveal.nonce.size() == kNonceBytes && ok;
    ok = is_commitment(commitment) && same_digest(commitment_of(reveal.nonce), commitment) && ok;
    return ok;
}

// Looks at neither the MAC nor the request hash and needs no device identity, so true says nothing
// about who wrote the file or for which request. is_revealed answers that.
bool reveals_committed_value(const RevealFile& reveal, std::string_view token, std::string_view commitment) {
    return reveal.token == pairing_name(token) && reveal.nonce.size() == kNonceBytes && is_commitment(commitment) &&
           same_digest(commitment_of(reveal.nonce), commitment);
}

VaultResult<std::string> confirmation_words(const DeviceIdentity& own, ByteView other_exchange,
                                            std::string_view token, ByteView invite, ByteView request,
                                            ByteView inviter_nonce) {
    auto key = agreed_key(own, other_exchange, token, kWordsLabel);
    if (!key) return tl::unexpected(key.error());
    // The three parts are entered under names and in a fixed order. Both devices must pass the
    // same bytes, as a single differing byte in any part gives other words.
    return words_of(hashes::keyed_fingerprint(
        *key, aad::context({{"invite", invite}, {"request", request}, {"inviter_nonce", inviter_nonce}})));
}

// The parsed request is written out again and compared with what was read, so an extra blank or a
// reordered member is enough for false.
bool is_canonical(const RequestFile& request, ByteView bytes) { return as_text(bytes) == request_to_text(request); }

// Taken over the bytes as read and not over the parsed members, so it stands for one exact file.
std::string request_hash(ByteView request) { return hashes::blake3_hex(request); }

// The part name is bound into the seal, so a blob sealed as "vault_id" does not open as "tables",
// nor does one from a pairing with another token.
Bytes grant_part_aad(std::string_view token, std::string_view part) {
    return aad::context({{"pairing", token}, {"part", part}});
}

}  // namespace qf::pairing
