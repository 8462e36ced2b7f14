// Pairing between two vault directories in one process: the inviting vault is made as the program
// makes one (with its own device row and sealed device secret), the joining side starts from
// nothing but the transfer folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "crypto/hashes.hpp"
#include "crypto/wordlist.hpp"
#include "src/devices/devices.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/pairing/pairing_invite.hpp"
#include "src/pairing/pairing_join.hpp"
#include "src/records/records.hpp"
#include "src/rows/rows.hpp"
#include "src/session/session.hpp"
#include "src/sync/sync.hpp"
#include "src/vault/vault.hpp"
#include "tests/base/text_file.hpp"
#include "tests/crypto/test_hex.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::pairing {
namespace {

namespace fs = std::filesystem;
using testing::must;

const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};
constexpr const char* kJoinerPassphrase = "joiner passphrase";


std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

std::int64_t count(database::Connection& db, const std::string& sql) {
    auto st = database::Statement::prepare(db, sql);
    testing::require(st, sql);
    auto row = st->step();
    testing::require(row && *row, sql);
    return st->int64(0);
}

class Pairing : public ::testing::Test {
protected:
    Pairing() {
        auto made = session::create_vault(root.path() / "inviter", "Home", "inviter passphrase", kFloor);
        testing::require(made, "create inviter");
        inviter = std::make_unique<vault::UnlockedVault>(std::move(*made));
        transfer = root.path() / "transfer";
    }

    // The invites the inviting vault has issued, as the application holds them beside it.
    pairing::IssuedInvites invites;

    PairingInvite invite() { return must(pair_invite(*inviter, invites, transfer), "invite"); }

    // The joining side's request; the invite it read (and until when it waits for it) is what its
    // completion stays bound to.
    JoinStart request(const std::string& token) {
        JoinStart start = must(join_request(transfer, token, "linux"), "request");
        bound[token] = {start.invite, start.answer_by};
        return start;
    }
    struct Bound {
        InviteFile invite;
        std::int64_t answer_by = 0;
    };
    std::map<std::string, Bound> bound;

    // The words the joining side shows: none ("") until the inviting device's reveal checks, and
    // the refusal in angle brackets once the wait has ended.
    std::string joiner_words(const JoinStart& start) {
        auto words = revealed_words(transfer, start);
        if (!words) return "<" + words.error().detail() + ">";
        return words->value_or("");
    }
    JoinResult complete_bound(const std::string& token, const DeviceIdentity& id, const fs::path& dir,
                              std::string_view passphrase = kJoinerPassphrase) {
        const Bound& b = bound.at(token);
        return join_complete(transfer, token, id, b.invite, b.answer_by, dir, passphrase, kFloor);
    }

    // Invite, request, listing and approval; the joining side's identity is returned.
    DeviceIdentity approved(std::string& token) {
        token = invite().token;
        JoinStart start = request(token);
        must(pair_approve(*inviter, invites, transfer, token, "Laptop", listed_hash(token)), "approve");
        return std::move(start.identity);
    }

    // The request hash the listing shows for that token.
    std::string listed_hash(const std::string& token) {
        for (const PairingRequestView& r : must(pending_requests(*inviter, invites, transfer), "listing"))
            if (r.token == token) return r.requestHash;
        testing::require(false, "request listed");
        return {};
    }

    VaultResult<vault::UnlockedVault> complete(const std::string& token, const DeviceIdentity& id,
                                               const std::string& dir = "joined",
                                               std::string_view passphrase = kJoinerPassphrase) {
        return complete_bound(token, id, root.path() / dir, passphrase).map_error([](JoinFailure f) {
            return std::move(f.error);
        });
    }

    // The grant's tables document as the joining identity opens it.
    ShellTables grant_tables(const std::string& token, const DeviceIdentity& joiner, std::string* text = nullptr) {
        const std::string grant_text = test::read_text(grant_path(transfer, token));
        auto grant = read_grant(as_bytes(grant_text));
        testing::require(bool(grant), "grant parses");
        Key32 key = must(pairing_key(joiner, inviter->identity.public_keys().exchange, token), "key");
        auto plain = aead::open(key, grant_part_aad(token, kPartTables), grant->tables_sealed);
        testing::require(bool(plain), "tables open");
        if (text != nullptr) *text = std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
        auto tables = read_tables(*plain);
        testing::require(bool(tables), "tables parse");
        return std::move(*tables);
    }

    // Rewrites the grant with other tables, sealed as the inviter would seal them.
    void reseal_tables(const std::string& token, const DeviceIdentity& joiner, const ShellTables& tables) {
        auto grant = *read_grant(as_bytes(test::read_text(grant_path(transfer, token))));
        Key32 key = must(pairing_key(inviter->identity, joiner.public_keys().exchange, token), "key");
        grant.tables_sealed = *aead::seal(key, grant_part_aad(token, kPartTables), tables_to_text(tables).bytes());
        test::write_text(grant_path(transfer, token), grant_to_text(grant));
    }

    testing::TempDir root;
    std::unique_ptr<vault::UnlockedVault> inviter;
    fs::path transfer;
};

TEST_F(Pairing, TwoVaultDirectoriesPairAndTheJoinedVaultOpensWithItsOwnPassphrase) {
    auto& a = *inviter;
    const std::string folder = must(records::create_folder(a, "Work", std::nullopt, std::nullopt), "folder").id;
    must(records::create_tag(a, "shared"), "tag");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(must(records::create_record(a, testing::draft("Login " + std::to_string(i),
                                                                    {testing::field("text", "Username",
                                                                                    "user" + std::to_string(i))},
                                                                    folder)),
                           "record")
                          .summary.id);
    // The inviting vault has recovery on; nothing of its recovery came along.
    auto on = database::Statement::prepare(a.conn, "UPDATE vault_meta SET recovery_enabled = 1, sync_enabled = 1");
    ASSERT_TRUE(on && on->run());

    const PairingInvite inv = invite();
    EXPECT_EQ(inv.sasWords, "");
    EXPECT_EQ(inv.invitePath, invite_path(transfer, inv.token).string());
    JoinStart start = request(inv.token);
    EXPECT_EQ(joiner_words(start), "");  // no words before the inviting device has seen the request
    auto listed = must(pending_requests(a, invites, transfer), "listing");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].token, inv.token);
    EXPECT_EQ(listed[0].sasWords, joiner_words(start));  // both screens show the same four words
    EXPECT_EQ(split_words(listed[0].sasWords).size(), 4u);
    EXPECT_EQ(listed[0].requestHash, hashes::blake3_hex(as_bytes(test::read_text(request_path(transfer, inv.token)))));
    EXPECT_EQ(listed[0].joinerFingerprint, device::fingerprint(start.identity.public_keys()));

    must(pair_approve(a, invites, transfer, inv.token, "  Laptop  ", listed[0].requestHash), "approve");
    EXPECT_TRUE(must(pending_requests(a, invites, transfer), "listing").empty());  // the grant takes it off the list
    for (const char* prefix : {"invite-", "request-", "reveal-", "grant-"}) {
        struct stat st {};
        const fs::path file = transfer / "pairing" / (prefix + pairing_name(inv.token) + ".json");
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << prefix;
    }

    auto joined = complete(inv.token, start.identity);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joined->vault_id, a.vault_id);
    const fs::path dir = joined->vault_dir;
    struct stat db_stat {};
    ASSERT_EQ(::stat((dir / "vault.db").c_str(), &db_stat), 0);
    EXPECT_EQ(db_stat.st_mode & 0777, 0600u);
    // Exactly one own row, this identity's, with the name the inviting user gave it.
    EXPECT_EQ(count(joined->conn, "SELECT COUNT(*) FROM devices WHERE is_self = 1"), 1);
    EXPECT_EQ(count(joined->conn, "SELECT COUNT(*) FROM devices WHERE secret_keys_enc IS NOT NULL"), 1);
    EXPECT_EQ(joined->identity.public_keys(), start.identity.public_keys());
    auto seen = must(devices::list_devices(*joined), "devices");
    ASSERT_EQ(seen.size(), 2u);
    for (const DeviceView& d : seen) {
        EXPECT_EQ(d.trustState, "trusted");
        EXPECT_EQ(d.isSelf, d.id == joined->device_id);
        if (d.isSelf) {
            EXPECT_EQ(d.displayName, "Laptop");
        }
    }
    EXPECT_TRUE(must(devices::is_device_trusted(joined->conn, a.vault_id, a.device_id), "trust"));
    EXPECT_TRUE(must(devices::is_device_trusted(a.conn, a.vault_id, joined->device_id), "trust"));
    auto facts = must(vault::meta::first_facts(joined->conn), "facts");
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->recovery_enabled);
    EXPECT_FALSE(facts->sync_enabled);
    EXPECT_EQ(count(joined->conn, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'device_joined'"), 1);
    EXPECT_EQ(count(a.conn, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'device_paired'"), 1);

    // The records reach the new device later, by synchronisation; what matters here is that the
    // keys it received open every one of them and that it reopens with its own passphrase.
    for (std::string_view table : {"records", "record_fields"}) {
        auto rows = must(rows::dump_table(a.conn, table), "dump");
        must(rows::restore_table(joined->conn, table, rows::table_spec(table)->blob_columns, rows), "copy");
    }
    joined = tl::unexpected(VaultError(ErrorCode::VaultLocked));
    auto reopened = session::unlock(dir, kJoinerPassphrase);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->device_id, seen[0].isSelf ? seen[0].id : seen[1].id);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto record = must(records::get_record(*reopened, ids[i]), "record");
        EXPECT_EQ(record.summary.title, "Login " + std::to_string(i));
        ASSERT_FALSE(record.fields.empty());
        EXPECT_EQ(record.fields[0].value, "user" + std::to_string(i));
    }
    EXPECT_FALSE(session::unlock(dir, "inviter passphrase"));
}

TEST_F(Pairing, TheGrantCarriesNoSecretKeyOfTheInviter) {
    std::string token;
    DeviceIdentity joiner = approved(token);
    std::string text;
    const ShellTables tables = grant_tables(token, joiner, &text);
    ASSERT_EQ(tables.devices.size(), 2u);
    for (const rows::RowObject& row : tables.devices) {
        EXPECT_EQ(row.at("secret_keys_enc"), rows::Cell::null());
        EXPECT_EQ(row.at("is_self"), rows::Cell::of_integer(0));
    }
    EXPECT_EQ(tables.joiner_device_id, tables.devices[1].at("id").text == inviter->device_id
                                           ? tables.devices[0].at("id").text
                                           : tables.devices[1].at("id").text);
    // Nowhere in the grant, sealed or not, is the inviter's sealed device secret.
    auto st = database::Statement::prepare(inviter->conn, "SELECT secret_keys_enc FROM devices WHERE is_self = 1");
    ASSERT_TRUE(st && st->step().value_or(false));
    const std::string own_secret = b64::serialize(st->blob(0));
    EXPECT_EQ(text.find(own_secret), std::string::npos);
    EXPECT_EQ(test::read_text(grant_path(transfer, token)).find(own_secret), std::string::npos);
    // The inviter still has its own row intact.
    EXPECT_EQ(count(inviter->conn, "SELECT COUNT(*) FROM devices WHERE is_self = 1 AND secret_keys_enc IS NOT NULL"), 1);
}

TEST_F(Pairing, ApprovalIsSingleAndTiedToAnIssuedLiveInvite) {
    std::string token;
    DeviceIdentity joiner = approved(token);
    const std::string hash = hashes::blake3_hex(as_bytes(test::read_text(request_path(transfer, token))));
    // A second approval of the same request adds no second device.
    auto again = pair_approve(*inviter, invites, transfer, token, "Laptop", hash);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(count(inviter->conn, "SELECT COUNT(*) FROM devices"), 2);

    // An invite planted in the folder by someone else, answered by a request: never listed, never approved.
    const std::string planted = new_token();
    InviteFile fake;
    fake.vault_pseudonym = "000000000000000000000000";
    fake.inviter_device_id = inviter->device_id;
    fake.inviter_public = inviter->identity.public_keys();
    fake.created_at = "2026-01-01T00:00:00Z";
    fake.commitment = commitment_of(Bytes(32, 9));
    authenticate(fake, planted);
    test::write_text(invite_path(transfer, planted), invite_to_text(fake));
    must(join_request(transfer, planted, "linux"), "request to planted");
    EXPECT_TRUE(must(pending_requests(*inviter, invites, transfer), "listing").empty());
    auto refused = pair_approve(*inviter, invites, transfer, planted, "Laptop",
                                hashes::blake3_hex(as_bytes(test::read_text(request_path(transfer, planted)))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(count(inviter->conn, "SELECT COUNT(*) FROM devices"), 2);
}

TEST_F(Pairing, ErrorTable) {
    clock::ManualClock fake(clock::Reading{1'900'000'000, 0});
    clock::ScopedClock use(fake);
    struct Case {
        const char* name;
        // Sets the scene and returns the outcome of the step that must fail.
        std::function<VaultResult<void>()> run;
        ErrorCode code;
        std::string detail;  // "" when the kind carries none or any text will do
    };
    auto as_void = [](auto r) -> VaultResult<void> {
        if (!r) return tl::unexpected(r.error());
        return {};
    };
    const DeviceIdentity stranger = DeviceIdentity::generate();
    const std::vector<Case> cases = {
        {"upper-case token", [&] { return as_void(join_request(transfer, std::string(32, 'A'), "linux")); },
         ErrorCode::InvalidInput, ""},
        {"token with a path", [&] { return as_void(join_request(transfer, "../" + std::string(29, 'a'), "linux")); },
         ErrorCode::InvalidInput, ""},
        {"wrong token", [&] { invite(); return as_void(join_request(transfer, new_token(), "linux")); },
         ErrorCode::NotConfigured, "invite not found"},
        {"planted invite link",
         [&] {
             const std::string real = invite().token, other = new_token();
             fs::create_symlink(invite_path(transfer, real), invite_path(transfer, other));
             return as_void(join_request(transfer, other, "linux"));
         },
         ErrorCode::NotConfigured, "invite not found"},
        {"malformed invite",
         [&] {
             const std::string t = invite().token;
             test::write_text(invite_path(transfer, t), "{\"v\": 1}");
             return as_void(join_request(transfer, t, "linux"));
         },
         ErrorCode::ImportMalformed, "invite file"},
        // An invite as the first format wrote it, without a commitment: told apart from damage.
        {"invite of an older version",
         [&] {
             const std::string t = invite().token;
             auto older = nlohmann::json::parse(test::read_text(invite_path(transfer, t)));
             older.erase("commitment");
             older["v"] = 1;
             test::write_text(invite_path(transfer, t), older.dump(2));
             return as_void(join_request(transfer, t, "linux"));
         },
         ErrorCode::ImportMalformed, "invite file of an older version"},
        {"expired invite",
         [&] {
             const std::string t = invite().token;
             request(t);
             const std::string hash = hashes::blake3_hex(as_bytes(test::read_text(request_path(transfer, t))));
             fake.advance(kInviteLifetimeSeconds);
             for (const PairingRequestView& r : must(pending_requests(*inviter, invites, transfer), "listing"))
                 testing::require(r.token != t, "expired invite not listed");
             return pair_approve(*inviter, invites, transfer, t, "Laptop", hash);
         },
         ErrorCode::InvalidInput, "the pairing invite has expired — start a new one"},
        {"tampered request",
         [&] {
             const std::string t = invite().token;
             request(t);
             const std::string hash = listed_hash(t);
             test::write_text(request_path(transfer, t), test::read_text(request_path(transfer, t)) + " ");
             return pair_approve(*inviter, invites, transfer, t, "Laptop", hash);
         },
         ErrorCode::InvalidInput, "the join request changed after you verified it — approval refused"},
        {"device name too long",
         [&] {
             const std::string t = invite().token;
             request(t);
             const std::string hash = listed_hash(t);
             return pair_approve(*inviter, invites, transfer, t, std::string(81, 'x'), hash);
         },
         ErrorCode::InvalidInput, "device name must be 1-80 characters"},
        {"grant not yet issued",
         [&] {
             const std::string t = invite().token;
             JoinStart s = request(t);
             return as_void(complete(t, s.identity));
         },
         ErrorCode::NotConfigured, "grant not yet issued"},
        {"tampered grant",
         [&] {
             std::string t;
             DeviceIdentity id = approved(t);
             std::string text = test::read_text(grant_path(transfer, t));
             const std::size_t at = text.find("\"tables_sealed\"");
             const std::size_t ct = text.find("\"ct\":\"", at) + 6;
             text[ct] = text[ct] == 'A' ? 'B' : 'A';
             test::write_text(grant_path(transfer, t), text);
             return as_void(complete(t, id));
         },
         ErrorCode::SyncSignatureInvalid, ""},
        // Nothing under the grant's name opens for this identity: as if no grant were there yet.
        {"grant for another identity",
         [&] {
             std::string t;
             approved(t);
             return as_void(complete(t, stranger));
         },
         ErrorCode::NotConfigured, "grant not yet issued"},
        {"junk grant",
         [&] {
             const std::string t = invite().token;
             JoinStart s = request(t);
             test::write_text(grant_path(transfer, t), "junk");
             return as_void(complete(t, s.identity));
         },
         ErrorCode::NotConfigured, "grant not yet issued"},
        // The same members in another encoding (white space, a member the reader skips): the MAC
        // still holds, but only the encoding a joining device writes is taken.
        {"request re-encoded with the same members",
         [&] {
             const std::string t = invite().token;
             request(t);
             auto members = nlohmann::json::parse(test::read_text(request_path(transfer, t)));
             members["ignored"] = 1;
             const std::string text = members.dump(1);
             test::write_text(request_path(transfer, t), text);
             testing::require(is_authentic(*read_request(as_bytes(text)), t), "still authentic");
             for (const PairingRequestView& r : must(pending_requests(*inviter, invites, transfer), "listing"))
                 testing::require(r.token != t, "a re-encoded request is not listed");
             return pair_approve(*inviter, invites, transfer, t, "Laptop", hashes::blake3_hex(as_bytes(text)));
         },
         ErrorCode::ImportMalformed, "request file"},
        {"short new passphrase",
         [&] {
             std::string t;
             DeviceIdentity id = approved(t);
             return as_void(complete(t, id, "short", "seven77"));
         },
         ErrorCode::InvalidInput, "passphrase must be at least 8 characters"},
        {"grant without this device",
         [&] {
             std::string t;
             DeviceIdentity id = approved(t);
             ShellTables tables = grant_tables(t, id);
             std::erase_if(tables.devices, [&](const rows::RowObject& r) {
                 return r.at("id").text == tables.joiner_device_id;
             });
             reseal_tables(t, id, tables);
             return as_void(complete(t, id, "no-own-row"));
         },
         ErrorCode::VaultCorrupt, "the grant does not name this device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code) << r.error().message();
        if (!c.detail.empty()) {
            EXPECT_EQ(r.error().detail(), c.detail);
        }
    }
    // Nothing was built by a failed completion.
    EXPECT_FALSE(fs::exists(root.path() / "no-own-row"));
    EXPECT_FALSE(fs::exists(root.path() / "joined"));
    // Only a completion that stopped before reading the grant keeps the pairing worth trying again.
    const auto can_retry = [&](const std::string& token, const DeviceIdentity& id, std::string_view passphrase) {
        auto r = complete_bound(token, id, root.path() / "retry", passphrase);
        testing::require(!r, "completion refused");
        return r.error().can_retry;
    };
    {
        const std::string t = invite().token;
        JoinStart s = request(t);
        EXPECT_TRUE(can_retry(t, s.identity, kJoinerPassphrase));  // not approved yet
    }
    {
        std::string t;
        DeviceIdentity id = approved(t);
        EXPECT_TRUE(can_retry(t, id, "seven77"));
        EXPECT_TRUE(can_retry(t, stranger, kJoinerPassphrase)) << "a grant not for this identity is skipped";
        // A grant that opens but is wrong inside is the inviting device's: final.
        std::string text = test::read_text(grant_path(transfer, t));
        const std::size_t ct = text.find("\"ct\":\"", text.find("\"tables_sealed\"")) + 6;
        text[ct] = text[ct] == 'A' ? 'B' : 'A';
        test::write_text(grant_path(transfer, t), text);
        EXPECT_FALSE(can_retry(t, id, kJoinerPassphrase));
    }
}

// Someone who knows the invite code rewrites the invite and the grant between the approval and the
// completion with their own vault's: the joiner takes a grant only from the inviting device whose
// keys its words were computed from, skips the other and waits for the real one.
TEST_F(Pairing, TheJoinerStaysBoundToTheInviteItsWordsCameFrom) {
    std::string token;
    DeviceIdentity joiner = approved(token);
    const std::string real_grant = test::read_text(grant_path(transfer, token));

    auto made = session::create_vault(root.path() / "attacker", "Attacker vault", "attacker passphrase", kFloor);
    ASSERT_TRUE(made);
    vault::UnlockedVault& attacker = *made;
    InviteFile theirs;
    theirs.vault_pseudonym = sync::vault_pseudonym(attacker);
    theirs.inviter_device_id = attacker.device_id;
    theirs.inviter_public = attacker.identity.public_keys();
    theirs.created_at = "2026-01-01T00:00:00Z";
    authenticate(theirs, token);
    const std::string text = invite_to_text(theirs);
    test::write_text(invite_path(transfer, token), text);
    IssuedInvites issued{{token, IssuedInvite{attacker.device_id, clock::now_unix() + 600, request_hash(as_bytes(text)),
                                              std::make_shared<InviteSecret>()}}};
    const std::string hash = hashes::blake3_hex(as_bytes(test::read_text(request_path(transfer, token))));
    ASSERT_TRUE(issued.at(token).secret->bind(hash));
    must(pair_approve(attacker, issued, transfer, token, "Victim", hash), "the attacker approves the joiner's request");

    auto refused = complete_bound(token, joiner, root.path() / "joined");
    ASSERT_FALSE(refused) << "joined " << refused->vault_id;
    EXPECT_EQ(refused.error().error, VaultError::not_configured("grant not yet issued"));
    EXPECT_TRUE(refused.error().can_retry);
    EXPECT_FALSE(fs::exists(root.path() / "joined"));

    test::write_text(grant_path(transfer, token), real_grant);
    auto joined = complete(token, joiner);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joined->vault_id, inviter->vault_id);
}

// Someone who can read and write the transfer folder, but was not shown the invite code, tries
// everything the folder tells them: every name and member that could be the code, their own join
// with each, their own keys in the joiner's request, over it and beside it. None of it is listed;
// only the joiner's own request is.
TEST_F(Pairing, WithoutTheCodeNoRequestIsListed) {
    const std::string token = invite().token;
    JoinStart joiner = request(token);
    const std::string joiner_print = device::fingerprint(joiner.identity.public_keys());
    const fs::path dir = pairing_dir(transfer);
    const auto files_in_folder = [&] {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The code is in no name and no content of the folder.
    for (const fs::path& p : files_in_folder()) {
        EXPECT_EQ(p.filename().string().find(token), std::string::npos) << p;
        EXPECT_EQ(test::read_text(p).find(token), std::string::npos) << p;
    }
    // What could be the code: the middle of each name and every text member of each file.
    std::vector<std::string> guesses;
    fs::path joiner_request;
    for (const fs::path& p : files_in_folder()) {
        const std::string name = p.filename().string();
        const std::size_t dash = name.find('-'), dot = name.rfind(".json");
        if (dash != std::string::npos && dot != std::string::npos) guesses.push_back(name.substr(dash + 1, dot - dash - 1));
        if (name.starts_with("request-")) joiner_request = p;
        const auto doc = nlohmann::json::parse(test::read_text(p), nullptr, false);
        if (doc.is_object())
            for (const auto& [key, value] : doc.items())
                if (value.is_string()) guesses.push_back(value.get<std::string>());
    }
    ASSERT_FALSE(joiner_request.empty());
    const std::string joiner_text = test::read_text(joiner_request);

    // The joiner's request with the third party's keys in place of the joiner's.
    const DeviceIdentity stranger = DeviceIdentity::generate();
    const DevicePublic mine = stranger.public_keys(), theirs = joiner.identity.public_keys();
    std::string forged = joiner_text;
    for (auto [from, to] : {std::pair{theirs.signing, mine.signing}, std::pair{theirs.exchange, mine.exchange}}) {
        const std::string a = b64::serialize(from), b = b64::serialize(to);
        ASSERT_NE(forged.find(a), std::string::npos);
        forged.replace(forged.find(a), a.size(), b);
    }
    const auto listed_prints = [&] {
        std::vector<std::string> out;
        for (const PairingRequestView& r : must(pending_requests(*inviter, invites, transfer), "listing"))
            out.push_back(r.joinerFingerprint);
        return out;
    };
    const std::vector<std::function<void()>> attacks = {
        [&] { test::write_text(joiner_request, forged); },
        [&] {
            for (const std::string& guess : guesses)
                if (guess.find('/') == std::string::npos) test::write_text(dir / ("request-" + guess + ".json"), forged);
        },
        [&] {
            for (const std::string& guess : guesses) (void)join_request(transfer, guess, "linux");
        },
    };
    for (std::size_t i = 0; i < attacks.size(); ++i) {
        SCOPED_TRACE("attack " + std::to_string(i));
        attacks[i]();
        for (const std::string& print : listed_prints()) EXPECT_EQ(print, joiner_print);
        // Once the joiner's request is back, it is listed with the joiner's words.
        test::write_text(joiner_request, joiner_text);
        auto listed = must(pending_requests(*inviter, invites, transfer), "listing");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].joinerFingerprint, joiner_print);
        EXPECT_EQ(listed[0].sasWords, joiner_words(joiner));
    }
}

// Requests a device of this program never writes, and device names no person gives: none of them
// is listed or approved into a trusted row, and each refusal says what is wrong.
TEST_F(Pairing, RequestsWithBadKeysOrLabelsNeverEnterTheRegistry) {
    struct Case {
        const char* name;
        std::function<void(RequestFile&)> spoil;
        std::string device_name;  // what the inviting user types
        std::string detail;
        bool listed = false;  // the request itself is sound; only the typed name is refused
    };
    const std::string rlo = "\xE2\x80\xAE", isolate = "\xE2\x81\xA6";
    const auto exchange = [](Bytes key) { return [key](RequestFile& r) { r.joiner_public.exchange = key; }; };
    const auto signing = [](Bytes key) { return [key](RequestFile& r) { r.joiner_public.signing = key; }; };
    const auto platform = [](std::string label) { return [label](RequestFile& r) { r.platform = label; }; };
    const std::string bad_exchange = "join request refused: exchange key must be a valid X25519 public key";
    const std::string label_chars = "must not contain control or text-direction characters";
    const std::vector<Case> cases = {
        {"all-zero exchange key", exchange(Bytes(32, 0)), "Laptop", bad_exchange},
        {"exchange key of order 8",
         exchange(test::unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")), "Laptop",
         bad_exchange},
        {"exchange key p - 1",
         exchange(test::unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), "Laptop",
         bad_exchange},
        {"31-byte exchange key", exchange(Bytes(31, 9)), "Laptop",
         "join request refused: exchange key must be 32 bytes"},
        {"empty signing key", signing({}), "Laptop", "join request refused: signing key must be 32 bytes"},
        {"16-byte random value", [](RequestFile& r) { r.nonce = Bytes(16, 7); }, "Laptop",
         "join request refused: nonce must be 32 bytes"},
        {"33-byte signing key", signing(Bytes(33, 9)), "Laptop", "join request refused: signing key must be 32 bytes"},
        {"60,000-character platform", platform(std::string(60'000, 'x')), "Laptop",
         "join request refused: platform label must be 1-80 characters"},
        {"blank platform", platform(" \t "), "Laptop", "join request refused: platform label must be 1-80 characters"},
        {"platform with a line feed", platform("lin\nux"), "Laptop",
         "join request refused: platform label " + label_chars},
        {"platform with DEL", platform("linux\x7f" "x"), "Laptop", "join request refused: platform label " + label_chars},
        {"platform with a right-to-left override", platform("xun" + rlo + "il"), "Laptop",
         "join request refused: platform label " + label_chars},
        {"platform with an isolate", platform(isolate + "linux"), "Laptop",
         "join request refused: platform label " + label_chars},
        {"device name with a tab", {}, "Lap\ttop", "device name " + label_chars, true},
        {"device name with a right-to-left override", {}, "Laptop " + rlo + "gpj.exe", "device name " + label_chars,
         true},
        {"device name with NUL", {}, std::string("Lap\0top", 7), "device name " + label_chars, true},
        {"device name of 81 characters", {}, std::string(81, 'x'), "device name must be 1-80 characters", true},
    };
    const std::int64_t rows = count(inviter->conn, "SELECT COUNT(*) FROM devices");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = invite().token;
        RequestFile request;
        request.joiner_public = DeviceIdentity::generate().public_keys();
        request.platform = "linux";
        request.created_at = "2026-01-01T00:00:00Z";
        request.nonce = Bytes(32, 7);
        if (c.spoil) c.spoil(request);
        authenticate(request, token);  // made by someone who was shown the code
        const std::string text = request_to_text(request);
        test::write_text(request_path(transfer, token), text);

        bool listed = false;
        for (const PairingRequestView& r : must(pending_requests(*inviter, invites, transfer), "listing"))
            listed = listed || r.token == token;
        EXPECT_EQ(listed, c.listed);
        auto approved = pair_approve(*inviter, invites, transfer, token, c.device_name, hashes::blake3_hex(as_bytes(text)));
        EXPECT_FALSE(approved);
        if (!approved) {
            EXPECT_EQ(approved.error(), VaultError::invalid_input(c.detail)) << approved.error().detail();
        }
        EXPECT_EQ(count(inviter->conn, "SELECT COUNT(*) FROM devices"), rows);
        EXPECT_FALSE(fs::exists(grant_path(transfer, token)));
    }
}

TEST_F(Pairing, TheListingSkipsUnreadableAndMalformedRequests) {
    const std::string good = invite().token, bad = invite().token, linked = invite().token;
    JoinStart start = request(good);
    test::write_text(request_path(transfer, bad), "not json");
    test::write_text(root.path() / "elsewhere.json", test::read_text(request_path(transfer, good)));
    fs::create_symlink(root.path() / "elsewhere.json", request_path(transfer, linked));
    fs::create_directory(transfer / "pairing" / ("request-" + new_token() + ".json"));
    auto listed = must(pending_requests(*inviter, invites, transfer), "listing");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].token, good);
    EXPECT_EQ(listed[0].sasWords, joiner_words(start));

    // A folder without "pairing" is an empty list, and nothing is created.
    const fs::path empty = root.path() / "empty";
    fs::create_directory(empty);
    EXPECT_TRUE(must(pending_requests(*inviter, invites, empty), "listing").empty());
    EXPECT_FALSE(fs::exists(empty / "pairing"));
}

TEST_F(Pairing, PairingFilesAreWrittenWholeAndNeverThroughALink) {
    const std::string token = invite().token;
    const fs::path outside = root.path() / "outside.txt";
    test::write_text(outside, "keep me");
    fs::create_symlink(outside, request_path(transfer, token));
    request(token);
    EXPECT_EQ(test::read_text(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(request_path(transfer, token)));
    EXPECT_TRUE(read_request(as_bytes(test::read_text(request_path(transfer, token)))));
    // Reads are capped: a grant beyond its limit is not read.
    test::write_text(grant_path(transfer, token), std::string(kMaxGrantFile + 1, ' '));
    auto big = read_pairing_file(grant_path(transfer, token), kMaxGrantFile);
    ASSERT_FALSE(big);
}

TEST(PairingFiles, WordsKeyAndReaders) {
    // The words depend on every byte: the same invite re-indented gives other words.
    const std::string invite = "{\n  \"v\": 1\n}", request = "{\n  \"v\": 1\n}";
    EXPECT_EQ(sas_words(as_bytes(invite), as_bytes(request)), sas_words(as_bytes(invite), as_bytes(request)));
    EXPECT_NE(sas_words(as_bytes(invite), as_bytes(request)), sas_words(as_bytes(invite + "\n"), as_bytes(request)));
    std::istringstream words(sas_words(as_bytes(invite), as_bytes(request)));
    std::vector<std::string> split{std::istream_iterator<std::string>(words), {}};
    ASSERT_EQ(split.size(), 4u);
    for (const auto& w : split)
        EXPECT_LT(std::find(WORDLIST.begin(), WORDLIST.end(), w) - WORDLIST.begin(), 1024);

    // Both devices derive the same key; another token gives another one.
    const DeviceIdentity a = DeviceIdentity::generate(), b = DeviceIdentity::generate();
    // The words the screens show: the same on both devices, other ones for anyone else's keys,
    // for another token, for any other byte and for another revealed value.
    {
        const std::string t = new_token();
        const DeviceIdentity c = DeviceIdentity::generate();
        const Bytes nonce(32, 1);
        const auto words = [&](const DeviceIdentity& own, const DeviceIdentity& other, const std::string& token,
                               const std::string& req, const Bytes& revealed) {
            return must(confirmation_words(own, other.public_keys().exchange, token, as_bytes(invite), as_bytes(req),
                                           revealed),
                        "words");
        };
        const std::string ab = words(a, b, t, request, nonce);
        EXPECT_EQ(ab, words(b, a, t, request, nonce));
        EXPECT_NE(ab, words(c, b, t, request, nonce));
        EXPECT_NE(ab, words(a, c, t, request, nonce));
        EXPECT_NE(ab, words(a, b, new_token(), request, nonce));
        EXPECT_NE(ab, words(a, b, t, request + " ", nonce));
        EXPECT_NE(ab, words(a, b, t, request, Bytes(32, 2)));
        EXPECT_NE(ab, sas_words(as_bytes(invite), as_bytes(request)));
    }
    const std::string t1 = new_token(), t2 = new_token();
    auto ab = must(pairing_key(a, b.public_keys().exchange, t1), "ab");
    auto ba = must(pairing_key(b, a.public_keys().exchange, t1), "ba");
    EXPECT_TRUE(ab.ct_eq(ba));
    EXPECT_FALSE(ab.ct_eq(must(pairing_key(a, b.public_keys().exchange, t2), "ab2")));
    auto short_key = pairing_key(a, Bytes(31, 1), t1);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error(), VaultError::vault_corrupt("exchange key must be 32 bytes"));

    // Token rule.
    EXPECT_TRUE(check_token(std::string(32, 'f')));
    for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'F'),
                                   std::string(31, 'a') + "/", std::string(31, 'a') + "."})
        EXPECT_FALSE(check_token(bad)) << bad;

    // Readers: unknown members skipped, "v" 0..255, a missing or repeated member refused.
    const std::string pub = R"({"signing":"AAAA","exchange":"AAAA"})";
    auto req = [&](const std::string& v, const std::string& extra) {
        return "{\"v\":" + v + ",\"token\":\"t\",\"joiner_public\":" + pub +
               ",\"platform\":\"linux\",\"nonce\":\"AAAA\",\"mac\":\"m\"" + extra + "}";
    };
    EXPECT_TRUE(read_request(as_bytes(req("0", ",\"created_at\":\"x\",\"new\":true"))));
    EXPECT_TRUE(read_request(as_bytes(req("255", ",\"created_at\":\"x\""))));
    for (const std::string& bad : {req("256", ",\"created_at\":\"x\""), req("-1", ",\"created_at\":\"x\""),
                                   req("1.5", ",\"created_at\":\"x\""), req("1", ""),
                                   req("1", ",\"created_at\":\"x\",\"created_at\":\"y\"")})
        EXPECT_FALSE(read_request(as_bytes(bad))) << bad;
}

TEST(PairingFiles, AFileOfVeryManyTinyValuesIsRefusedAtTheCap) {
    // Well under a grant's size limit, but more values than any pairing file holds, in a member
    // the readers would otherwise skip: the read stops at the cap instead of building them all.
    std::string text = "{\"pad\":[0";
    for (std::size_t i = 0; i < json::max_outside_values; ++i) text += ",0";
    text += "]}";
    // The value past the cap is the (cap - 1)th zero: after `{"pad":[`, the k-th zero is in column 2k + 7.
    const std::string refused =
        "too many values at line 1 column " + std::to_string(2 * json::max_outside_values + 5);
    const auto error_of = [](const auto& read) { return read ? std::string("read") : read.error(); };
    const std::pair<const char*, std::function<std::string()>> readers[] = {
        {"invite", [&] { return error_of(read_invite(as_bytes(text))); }},
        {"request", [&] { return error_of(read_request(as_bytes(text))); }},
        {"grant", [&] { return error_of(read_grant(as_bytes(text))); }},
        {"tables", [&] { return error_of(read_tables(as_bytes(text))); }},
    };
    for (const auto& [name, read] : readers) EXPECT_EQ(read(), refused) << name;
}

TEST(PairingFiles, TheMacCoversEveryMemberAndNeedsTheCode) {
    const std::string code = new_token();
    RequestFile request;
    request.joiner_public = DeviceIdentity::generate().public_keys();
    request.platform = "linux";
    request.created_at = "2026-01-01T00:00:00Z";
    request.nonce = Bytes(32, 3);
    authenticate(request, code);
    EXPECT_EQ(request.token, pairing_name(code));
    EXPECT_TRUE(is_pairing_name(request.token));
    EXPECT_EQ(request.token.find(code), std::string::npos);
    EXPECT_TRUE(is_authentic(request, code));
    EXPECT_TRUE(is_authentic(*read_request(as_bytes(request_to_text(request))), code));
    EXPECT_FALSE(is_authentic(request, new_token()));
    const std::vector<std::function<void(RequestFile&)>> changes = {
        [](RequestFile& r) { r.v = 3; },
        [](RequestFile& r) { r.token = pairing_name(new_token()); },
        [](RequestFile& r) { r.joiner_public.signing[0] ^= 1; },
        [](RequestFile& r) { r.joiner_public.exchange[31] ^= 1; },
        [](RequestFile& r) { r.platform = "linux "; },
        [](RequestFile& r) { r.created_at = "2026-01-01T00:00:01Z"; },
        [](RequestFile& r) { r.nonce[5] ^= 1; },
        [](RequestFile& r) { r.mac[0] = r.mac[0] == '0' ? '1' : '0'; },
        [](RequestFile& r) { r.mac.clear(); },
        // The key bytes and the platform change places: the encoding keeps members apart.
        [](RequestFile& r) { std::swap(r.joiner_public.signing, r.joiner_public.exchange); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        RequestFile changed = request;
        changes[i](changed);
        EXPECT_FALSE(is_authentic(changed, code)) << i;
    }
    // The invite's MAC is of another file: a request's MAC does not make an invite authentic.
    InviteFile invite;
    invite.inviter_public = request.joiner_public;
    invite.created_at = request.created_at;
    invite.commitment = commitment_of(Bytes(32, 4));
    authenticate(invite, code);
    EXPECT_TRUE(is_authentic(invite, code));
    InviteFile recommitted = invite;
    recommitted.commitment = commitment_of(Bytes(32, 5));
    EXPECT_FALSE(is_authentic(recommitted, code));
    InviteFile borrowed = invite;
    borrowed.mac = request.mac;
    EXPECT_FALSE(is_authentic(borrowed, code));
    invite.inviter_device_id = "someone else";
    EXPECT_FALSE(is_authentic(invite, code));
}

// The words as numeric comparison makes them: whoever knows the code and stands between the two
// devices (their own invite to the joiner, their own request to the inviter) fixes both before the
// inviting device's value is known. Once it is revealed nothing can change the words on either
// screen: the invite takes no second request, a reveal of another value does not check against the
// commitment the joiner read, and a reveal for another request or under another key is skipped.
TEST_F(Pairing, AnAttackerBetweenTheDevicesGetsOneGuessPerAttempt) {
    const std::string token = invite().token;
    const std::string real_invite = test::read_text(invite_path(transfer, token));

    // The attacker's invite, with a commitment to a value of their own, is what the joiner reads.
    auto made = session::create_vault(root.path() / "attacker", "Attacker vault", "attacker passphrase", kFloor);
    ASSERT_TRUE(made);
    vault::UnlockedVault& attacker = *made;
    const Key32 their_value = Key32::random();
    InviteFile theirs = *read_invite(as_bytes(real_invite));
    theirs.inviter_public = attacker.identity.public_keys();
    theirs.commitment = commitment_of(their_value);
    authenticate(theirs, token);
    test::write_text(invite_path(transfer, token), invite_to_text(theirs));
    JoinStart joiner = request(token);
    const std::string joiner_request = test::read_text(request_path(transfer, token));

    // The inviting device lists the attacker's request, made with the code and the attacker's keys.
    const DeviceIdentity posing = DeviceIdentity::generate();
    const auto forged_request = [&](std::uint8_t seed, const char* created_at = "2026-01-01T00:00:00Z") {
        RequestFile r;
        r.joiner_public = posing.public_keys();
        r.platform = "linux";
        r.created_at = created_at;
        r.nonce = Bytes(32, seed);
        authenticate(r, token);
        return request_to_text(r);
    };
    test::write_text(invite_path(transfer, token), real_invite);
    const std::string first = forged_request(1);
    test::write_text(request_path(transfer, token), first);
    auto listed = must(pending_requests(*inviter, invites, transfer), "listing");
    ASSERT_EQ(listed.size(), 1u);
    const std::string inviter_words = listed[0].sasWords;
    const std::string reveal_text = test::read_text(reveal_path(transfer, token));
    const RevealFile revealed = *read_reveal(as_bytes(reveal_text));
    EXPECT_EQ(revealed.request_hash, request_hash(as_bytes(first)));
    EXPECT_EQ(revealed.nonce.size(), 32u);

    // Now that the value is known, the attacker tries other requests of their own (regenerated,
    // re-made with the same keys, the joiner's own): none is listed or approved, and the value is
    // never revealed for another request.
    for (const std::string& other : {forged_request(2), forged_request(1, "2026-01-01T00:00:01Z"), joiner_request}) {
        test::write_text(request_path(transfer, token), other);
        EXPECT_TRUE(must(pending_requests(*inviter, invites, transfer), "listing").empty());
        EXPECT_EQ(test::read_text(reveal_path(transfer, token)), reveal_text);
        auto approved = pair_approve(*inviter, invites, transfer, token, "Laptop", request_hash(as_bytes(other)));
        ASSERT_FALSE(approved);
        EXPECT_EQ(approved.error().detail(), "the join request changed after you verified it — approval refused");
    }
    {
        // The joiner beginning again is told the invite was taken, and writes nothing.
        auto again = join_request(transfer, token, "linux");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().detail(), kInviteTaken);
        EXPECT_EQ(test::read_text(request_path(transfer, token)), joiner_request);
        EXPECT_TRUE(must(pending_requests(*inviter, invites, transfer), "listing").empty());
        EXPECT_EQ(test::read_text(reveal_path(transfer, token)), reveal_text);
    }

    // The joiner takes no reveal but one of the value its invite committed to, for its own
    // request, under the key of the device that invite names.
    const auto reveal_to_joiner = [&](const DeviceIdentity& from, ByteView value, const std::string& hash) {
        Key32 v = Key32::from_span(value);
        return reveal_to_text(must(make_reveal(from, joiner.identity.public_keys().exchange, token, hash, v), "reveal"));
    };
    const std::string own_hash = request_hash(as_bytes(joiner_request));
    const std::vector<std::pair<const char*, std::string>> skipped = {
        {"the inviting device's reveal", reveal_text},
        {"the revealed value, under the attacker's key", reveal_to_joiner(attacker.identity, revealed.nonce, own_hash)},
        {"another value under the attacker's key", reveal_to_joiner(attacker.identity, Bytes(32, 8), own_hash)},
        {"the committed value for another request", reveal_to_joiner(attacker.identity, their_value, request_hash(as_bytes(first)))},
        {"the committed value under another key", reveal_to_joiner(posing, their_value, own_hash)},
    };
    for (const auto& [name, text] : skipped) {
        SCOPED_TRACE(name);
        test::write_text(reveal_path(transfer, token), text);
        EXPECT_EQ(joiner_words(joiner), "");
    }
    // What is left to the attacker, the reveal of the value committed to, gives words fixed before
    // the inviting device's value was known: a match is a 1 in 2^40 guess.
    test::write_text(reveal_path(transfer, token), reveal_to_joiner(attacker.identity, their_value, own_hash));
    const std::string shown = joiner_words(joiner);
    EXPECT_EQ(split_words(shown).size(), 4u);
    EXPECT_NE(shown, inviter_words);
}

// What the joining device finds under the reveal's name while it waits: anything that is not the
// inviting device's reveal for its request is skipped (it keeps waiting), and the real one, put
// back, shows the words the inviting device shows.
TEST_F(Pairing, TheJoinerWaitsForTheRevealOfItsOwnRequest) {
    const std::string token = invite().token;
    JoinStart joiner = request(token);
    const auto planted_reveal = [&](const std::function<void(RevealFile&)>& spoil) {
        const Key32 value = Key32::random();
        RevealFile r = must(make_reveal(inviter->identity, joiner.identity.public_keys().exchange, token,
                                        request_hash(as_bytes(joiner.request)), value),
                            "reveal");
        spoil(r);
        return reveal_to_text(r);
    };
    const std::vector<std::pair<const char*, std::string>> before_listing = {
        {"junk", "junk"},
        {"empty object", "{}"},
        {"a value not committed to", planted_reveal([](RevealFile&) {})},
    };
    for (const auto& [name, text] : before_listing) {
        SCOPED_TRACE(name);
        test::write_text(reveal_path(transfer, token), text);
        EXPECT_EQ(joiner_words(joiner), "");
    }

    auto listed = must(pending_requests(*inviter, invites, transfer), "listing");
    ASSERT_EQ(listed.size(), 1u);
    const std::string real = test::read_text(reveal_path(transfer, token));
    const RevealFile good = *read_reveal(as_bytes(real));
    const auto spoilt = [&](const std::function<void(RevealFile&)>& spoil) {
        RevealFile r = good;
        spoil(r);
        return reveal_to_text(r);
    };
    const std::vector<std::pair<const char*, std::string>> after_listing = {
        {"another request's hash", spoilt([](RevealFile& r) { r.request_hash = std::string(64, '0'); })},
        {"another value", spoilt([](RevealFile& r) { r.nonce[0] ^= 1; })},
        {"a shorter value", spoilt([](RevealFile& r) { r.nonce.pop_back(); })},
        {"another pairing's name", spoilt([](RevealFile& r) { r.token = pairing_name(new_token()); })},
        {"no MAC", spoilt([](RevealFile& r) { r.mac.clear(); })},
        {"the value made by the joiner's own hand",
         [&] {
             RevealFile r = good;
             r.mac = must(make_reveal(joiner.identity, joiner.identity.public_keys().exchange, token, r.request_hash,
                                      Key32::from_span(r.nonce)),
                          "reveal")
                         .mac;
             return reveal_to_text(r);
         }()},
        {"the real reveal cut short", real.substr(0, real.size() - 1)},
    };
    for (const auto& [name, text] : after_listing) {
        SCOPED_TRACE(name);
        test::write_text(reveal_path(transfer, token), text);
        EXPECT_EQ(joiner_words(joiner), "");
    }
    // A reveal that is gone is written again at the next listing.
    fs::remove(reveal_path(transfer, token));
    EXPECT_EQ(joiner_words(joiner), "");
    listed = must(pending_requests(*inviter, invites, transfer), "listing");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(test::read_text(reveal_path(transfer, token)), real);
    EXPECT_EQ(joiner_words(joiner), listed[0].sasWords);
}

// Anyone who can write the transfer folder, without the code, can plant a folder under a reveal's or
// a grant's name. A request whose reveal cannot be put in place is left off the list, and the rest
// of the list is given; a folder is no grant, so its request is still listed, and its approval is
// refused before anything changes. Once the folder is gone, the same pairing goes on.
TEST_F(Pairing, AFolderUnderARevealOrGrantNameHoldsBackOnlyItsOwnPairing) {
    const std::string blocked = invite().token;
    JoinStart blocked_joiner = request(blocked);
    const std::string granted = invite().token;
    JoinStart joiner = request(granted);
    fs::create_directories(reveal_path(transfer, blocked) / "in the way");
    fs::create_directories(grant_path(transfer, granted) / "in the way");
    const auto listed_tokens = [&] {
        auto listed = pending_requests(*inviter, invites, transfer);
        std::vector<std::string> tokens;
        if (!listed) return std::vector<std::string>{"<" + listed.error().message() + ">"};
        for (const PairingRequestView& r : *listed) tokens.push_back(r.token);
        std::sort(tokens.begin(), tokens.end());
        return tokens;
    };
    EXPECT_EQ(listed_tokens(), std::vector<std::string>{granted});
    EXPECT_EQ(joiner_words(blocked_joiner), "");

    const std::int64_t devices_before = count(inviter->conn, "SELECT COUNT(*) FROM devices");
    const std::string hash = listed_hash(granted);
    auto refused = pair_approve(*inviter, invites, transfer, granted, "Laptop", hash);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().detail(),
              "the grant cannot be written: a folder is in its place in the pairing folder (" +
                  grant_path(transfer, granted).filename().string() + ") — remove it, then approve again");
    EXPECT_EQ(count(inviter->conn, "SELECT COUNT(*) FROM devices"), devices_before);

    fs::remove_all(reveal_path(transfer, blocked));
    fs::remove_all(grant_path(transfer, granted));
    std::vector<std::string> both{blocked, granted};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listed_tokens(), both);
    EXPECT_EQ(split_words(joiner_words(blocked_joiner)).size(), 4u);
    must(pair_approve(*inviter, invites, transfer, granted, "Laptop", hash), "approve once the folder is gone");
    auto joined = complete(granted, joiner.identity);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joined->vault_id, inviter->vault_id);
}

}  // namespace
}  // namespace qf::pairing
