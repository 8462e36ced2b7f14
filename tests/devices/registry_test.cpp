// The device registry: the list as the interface sees it, renaming, revocation with its audit
// event, and the two checks the synchronisation run makes on an object's author.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/registry.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::testing {
namespace {

// Plants device rows straight into the database of a test vault and then calls the registry
// functions on them. Row describes one device with usable defaults, so a test names only what
// differs. The fixture's add() seals the name, generates keys and inserts the row, and its other
// helpers read the outcome back from the table, the device list, the trust check or the audit log.
// Direct insertion allows states such as a trusted row with a revocation time, or a device of
// another vault.
struct Row {
    // The initialiser runs for each Row, so several add({}) calls in one test get different ids.
    std::string id = uuid::new_v4_string();
    // Without a value, display_name_enc is stored as NULL.
    std::optional<std::string> name = "Laptop";
    std::string state = "trusted";
    bool self = false;
    std::string created_at = "2026-01-01T00:00:00Z";
    std::optional<std::string> revoked_at{};
    std::optional<std::string> platform = "linux";
    // The device id the name is sealed for (another one stands for a name that does not open).
    std::optional<std::string> sealed_for{};
};

class DeviceRegistry : public ::testing::Test {
protected:
    // What a test needs later: the id for calls, and the public keys to compare with what the
    // registry returns.
    struct Added {
        std::string id;
        DevicePublic pub;
    };
    // Inserts the described device, into the fixture's own vault unless another vault id is given.
    // Only the public half of the generated identity is stored. A failed step goes to require, so
    // setup errors are not mistaken for registry results.
    Added add(const Row& r, const std::optional<std::string>& vault_id = std::nullopt) {
        const std::string vid = vault_id.value_or(t.id());
        DeviceIdentity identity = DeviceIdentity::generate();
        DevicePublic pub = identity.public_keys();
        std::optional<Bytes> name;
        if (r.name) {
            // The associated data binds the sealed name to the vault id and the device id. Sealing
            // for a different device id therefore gives an intact ciphertext that fails to open
            // under this row's id.
            auto sealed = aead::seal_str(t.key(vault::Domain::RecordMetadata),
                                         devices::device_name_aad(vid, r.sealed_for.value_or(r.id)), *r.name);
            require(sealed.has_value(), "seal name");
            name = *sealed;
        }
        auto st = database::Statement::prepare(
            t.db(),
            "INSERT INTO devices (id, vault_id, display_name_enc, platform, public_signing_key, public_exchange_key, "
            "created_at, revoked_at, trust_state, is_self) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        require(st, "prepare");
        st->bind_text(1, r.id)
            .bind_text(2, vid)
            .bind_opt_blob(3, name)
            .bind_opt_text(4, r.platform)
            .bind_blob(5, pub.signing)
            .bind_blob(6, pub.exchange)
            .bind_text(7, r.created_at)
            .bind_opt_text(8, r.revoked_at)
            .bind_text(9, r.state)
            .bind_int(10, r.self ? 1 : 0);
        require(st->run(), "insert device");
        return {r.id, pub};
    }

    struct Stored {
        std::string state;
        std::optional<std::string> revoked_at;
    };
    // Reads the row itself rather than going through the registry. The query has no vault filter,
    // so devices of other vaults can be checked for being unchanged as well.
    Stored stored(const std::string& id) {
        auto st = database::Statement::prepare(t.db(), "SELECT trust_state, revoked_at FROM devices WHERE id=?1");
        st->bind_text(1, id);
        auto row = st->step();
        require(row && *row, "device row");
        return {st->text(0), st->opt_text(1)};
    }
    std::vector<AuditEventView> events() {
        auto list = audit::list(t.db(), t.id(), &t.key(vault::Domain::Audit), 500, 0);
        require(list, "audit list");
        return *list;
    }
    // Gets the name through list_devices, so the result is the opened name as the interface shows
    // it, with its "Device" fallback. "<absent>" means the id is not in this vault's list.
    std::string name_of(const std::string& id) {
        auto list = devices::list_devices(t.v());
        require(list, "list");
        for (const auto& d : *list)
            if (d.id == id) return d.displayName;
        return "<absent>";
    }
    // Separates a failed check, which stops at require, from a check that ran and answered false.
    bool trusted(const std::string& id) {
        auto r = devices::is_device_trusted(t.db(), t.id(), id);
        require(r, "trust check");
        return *r;
    }

    // GoogleTest builds a new fixture object for each test, so devices and audit events do not
    // carry over between tests.
    TestVault t;
};

TEST_F(DeviceRegistry, ListShowsEveryDeviceOfThisVaultOldestFirst) {
    const auto self = add({.name = "This device (linux)", .self = true, .created_at = "2026-01-01T00:00:00Z"});
    const auto unnamed = add({.name = std::nullopt, .created_at = "2026-03-01T00:00:00Z", .platform = std::nullopt});
    // Inserted third but dated February, before the unnamed device of March, so insertion order
    // and creation order give different lists.
    const auto foreign_seal = add({.name = "Phone", .state = "pending", .created_at = "2026-02-01T00:00:00Z",
                                   .sealed_for = uuid::new_v4_string()});
    const auto twin_a = add({.name = "Twin A", .created_at = "2026-04-01T00:00:00Z"});
    const auto twin_b = add({.name = "Twin B", .created_at = "2026-04-01T00:00:00Z"});
    add({.name = "Elsewhere"}, uuid::new_v4_string());  // another vault's row

    auto list = devices::list_devices(t.v());
    ASSERT_TRUE(list) << list.error().detail();
    // Six rows were inserted; the one under another vault id must be left out.
    ASSERT_EQ(list->size(), 5u);
    EXPECT_EQ((*list)[0].id, self.id);
    EXPECT_EQ((*list)[0].displayName, "This device (linux)");
    EXPECT_TRUE((*list)[0].isSelf);
    EXPECT_EQ((*list)[0].platform, "linux");
    EXPECT_EQ((*list)[0].fingerprint, device::fingerprint(self.pub));
    EXPECT_EQ((*list)[0].createdAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ((*list)[0].lastSeenAt, std::nullopt);
    // A name sealed for another device id does not open here: shown as "Device".
    EXPECT_EQ((*list)[1].id, foreign_seal.id);
    EXPECT_EQ((*list)[1].displayName, "Device");
    EXPECT_EQ((*list)[1].trustState, "pending");
    EXPECT_FALSE((*list)[1].isSelf);
    EXPECT_EQ((*list)[2].id, unnamed.id);
    EXPECT_EQ((*list)[2].displayName, "Device");
    EXPECT_EQ((*list)[2].platform, std::nullopt);
    // The twins share a creation time, so their order relative to each other is left open and only
    // their places after the older devices are checked.
    EXPECT_THAT((std::vector<std::string>{(*list)[3].id, (*list)[4].id}),
                ::testing::UnorderedElementsAre(twin_a.id, twin_b.id));
}

TEST_F(DeviceRegistry, RenameTrimsCountsCharactersAndLeavesTheOldNameOnFailure) {
    const auto d = add({.name = "Old"});
    // 80 characters but 160 bytes: the name is accepted only if the limit counts characters rather
    // than bytes.
    const std::string eighty_multibyte = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "\xC3\xA9";  // é: 2 bytes, one character
        return s;
    }();
    struct Case {
        std::string input;
        std::optional<std::string> stored;  // none: refused
        std::string refusal = "device name must be 1-80 characters";
    };
    const std::string chars = "device name must not contain control or text-direction characters";
    // White space at the ends is trimmed before the checks, so a final newline passes while one
    // inside the name is refused. The right-to-left mark U+200F is allowed, unlike the embedding,
    // override and isolate characters. Some literals are split after an escape because \x takes in
    // every hex digit that follows: without the split, \x83 and the E of "Em" would be read as one
    // number.
    const Case cases[] = {
        {"  Work laptop \t\n", "Work laptop"},
        {"\xE2\x80\x83" "Em space\xE2\x80\x83", "Em space"},  // U+2003 is White_Space
        {eighty_multibyte, eighty_multibyte},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x8F" "2", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x8F" "2"},  // Hebrew, RLM
        {eighty_multibyte + "x", std::nullopt},
        {" \t\n ", std::nullopt},
        {"", std::nullopt},
        {std::string(60'000, 'x'), std::nullopt},
        {"Work\nlaptop", std::nullopt, chars},
        {"Work\x1b[31mlaptop", std::nullopt, chars},
        {"Work\xC2\x85laptop", std::nullopt, chars},  // U+0085, a C1 control
        {"Laptop \xE2\x80\xAE" "gpj.exe", std::nullopt, chars},  // U+202E right-to-left override
        {"\xE2\x80\xAA" "Laptop", std::nullopt, chars},  // U+202A embedding
        {"Laptop\xE2\x81\xA9", std::nullopt, chars},  // U+2069 isolate
        {"Lap\xFFtop", std::nullopt, chars},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Read anew for each case, since accepted cases change the name: the first refusal must
        // preserve the Hebrew name set just before it, not "Old".
        const std::string before = name_of(d.id);
        auto r = devices::rename_device(t.v(), d.id, c.input);
        if (c.stored) {
            ASSERT_TRUE(r) << c.input << ": " << r.error().detail();
            EXPECT_EQ(name_of(d.id), *c.stored);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), VaultError::invalid_input(c.refusal)) << c.input;
            EXPECT_EQ(name_of(d.id), before);
        }
    }
    EXPECT_TRUE(events().empty());  // renaming is not audited

    // The own device may be renamed; an unknown id or another vault's device is not found.
    const auto self = add({.self = true});
    EXPECT_TRUE(devices::rename_device(t.v(), self.id, "Desk"));
    EXPECT_EQ(name_of(self.id), "Desk");
    const auto other_vault = add({}, uuid::new_v4_string());
    // The device of the other vault exists in the same table, yet gives the same error as an id
    // that is not there at all.
    for (const std::string& id : {uuid::new_v4_string(), other_vault.id}) {
        auto r = devices::rename_device(t.v(), id, "Name");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DeviceNotFound);
    }
}

TEST_F(DeviceRegistry, RevokeRefusesBadStatesTheOwnDeviceAndUnknownIdsWithoutWriting) {
    const auto self = add({.self = true});
    const auto peer = add({});
    // The state must match exactly: neither the capital in "Revoked" nor the trailing space in
    // "revoked " is forgiven. "trusted" and "pending" are refused too, so this call cannot give
    // trust back.
    for (const char* state : {"Revoked", "trusted", "pending", "", "revoked "}) {
        auto r = devices::revoke_device(t.v(), peer.id, state);
        ASSERT_FALSE(r) << state;
        EXPECT_EQ(r.error(), VaultError::invalid_input("state must be revoked|lost|compromised")) << state;
    }
    // The state is a valid one here, so the refusal can only come from the device being the
    // vault's own.
    auto own = devices::revoke_device(t.v(), self.id, "revoked");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), VaultError::invalid_input("cannot revoke this device from itself"));
    auto other_vault = add({}, uuid::new_v4_string());
    for (const std::string& id : {uuid::new_v4_string(), other_vault.id}) {
        auto r = devices::revoke_device(t.v(), id, "lost");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DeviceNotFound);
    }
    // Checked after all the refused calls, so a write made before any of the refusals would show
    // up here or in the audit log.
    EXPECT_EQ(stored(self.id).state, "trusted");
    EXPECT_EQ(stored(peer.id).state, "trusted");
    EXPECT_EQ(stored(other_vault.id).state, "trusted");
    EXPECT_TRUE(events().empty());
}

TEST_F(DeviceRegistry, RevocationStampsTheStateAuditsItAndEndsTrust) {
    // 1'780'000'000 seconds after the Unix epoch is 2026-05-28T20:26:40Z, the time expected in
    // revoked_at below. The clock is declared before the ScopedClock that uses it and so outlives
    // it.
    clock::ManualClock fake({1'780'000'000, 0});
    clock::ScopedClock use(fake);
    const auto peer = add({});
    ASSERT_TRUE(trusted(peer.id));

    ASSERT_TRUE(devices::revoke_device(t.v(), peer.id, "lost"));
    EXPECT_EQ(stored(peer.id).state, "lost");
    EXPECT_EQ(stored(peer.id).revoked_at, "2026-05-28T20:26:40Z");
    EXPECT_FALSE(trusted(peer.id));

    // Moving among the withdrawn states replaces the time and is audited again.
    fake.advance(60);
    ASSERT_TRUE(devices::revoke_device(t.v(), peer.id, "compromised"));
    EXPECT_EQ(stored(peer.id).state, "compromised");
    EXPECT_EQ(stored(peer.id).revoked_at, "2026-05-28T20:27:40Z");

    auto list = devices::list_devices(t.v());
    ASSERT_TRUE(list);
    // A withdrawn device stays in the list with its state; revocation does not delete the row.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].trustState, "compromised");

    const auto ev = events();  // newest first
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.eventType, "device_revoked");
        EXPECT_EQ(e.severity, "warning");
        EXPECT_EQ(e.summary, "Device trust revoked");
        EXPECT_EQ(e.recordId, std::nullopt);
    }
    // Index 0 is the later call, so "compromised" comes before "lost". The detail holds only the
    // state, not the device id.
    EXPECT_EQ(ev[0].detail, R"({"state":"compromised"})");
    EXPECT_EQ(ev[1].detail, R"({"state":"lost"})");
    // Both events must also pass the log's own verification with the audit key, not just be
    // present.
    auto verified = audit::verify(t.db(), t.id(), &t.key(vault::Domain::Audit));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->ok);
}

// The state change and its audit event commit together: when the event cannot be written, the
// device stays as it was.
TEST_F(DeviceRegistry, RevocationWhoseAuditEventFailsLeavesTheDeviceTrusted) {
    const auto peer = add({});
    // RAISE(ABORT) undoes only the failing insert and leaves the surrounding transaction open. An
    // earlier change to the device row would remain unless revoke_device rolls back, which is what
    // the checks below detect.
    t.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no audit'); END");
    auto r = devices::revoke_device(t.v(), peer.id, "revoked");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_EQ(stored(peer.id).state, "trusted");
    EXPECT_EQ(stored(peer.id).revoked_at, std::nullopt);
    EXPECT_TRUE(trusted(peer.id));
}

TEST_F(DeviceRegistry, TrustCheckAndPublicKeys) {
    const auto ok = add({});
    const auto pending = add({.state = "pending"});
    // Trust needs both conditions: the state "trusted" and no revocation time. This row meets only
    // the first.
    const auto stamped = add({.state = "trusted", .revoked_at = "2026-02-02T00:00:00Z"});
    const auto odd_case = add({.state = "Trusted"});
    const auto other_vault = add({}, uuid::new_v4_string());
    const std::string unknown = uuid::new_v4_string();

    EXPECT_TRUE(trusted(ok.id));
    // An unknown device and one of another vault give a plain false here, not an error; trusted()
    // would stop at require otherwise.
    for (const std::string& id : {pending.id, stamped.id, odd_case.id, other_vault.id, unknown})
        EXPECT_FALSE(trusted(id)) << id;

    auto pub = devices::device_public(t.db(), t.id(), ok.id);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, ok.pub);
    // Unlike the trust check, a key lookup has no answer to give for a missing device, so it
    // reports DeviceNotFound.
    for (const std::string& id : {unknown, other_vault.id}) {
        auto none = devices::device_public(t.db(), t.id(), id);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().code(), ErrorCode::DeviceNotFound);
    }
}

}  // namespace
}  // namespace qf::testing
