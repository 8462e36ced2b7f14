/*
 * Checks how a vault's domain keys are read from the database, unwrapped and finally wiped. Rows
 * in domain_keys hold keys wrapped under the master key, with vault id, domain and version bound
 * in as associated data. The loading tests alter rows through TestVault and then call
 * load_domain_keys, expecting either the right keys or a precise error. The last two tests cover
 * the in-memory side: lookup in VaultKeys and what an UnlockedVault leaves in its storage when
 * destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "tests/records/test_vault.hpp"

namespace qf::vault {
namespace {

using testing::TestVault;

bool same(const Key32& a, const Key32& b) { return a.ct_eq(b); }

TEST(DomainKeys, LoadOpensEveryDomainInOrderAndIgnoresOtherVaults) {
    TestVault tv;
    // A newer row of another vault under the same domain must not be picked up.
    tv.exec("INSERT INTO vault_meta (id, schema_version, created_at, updated_at) VALUES ('other', 2, 'x', 'x')");
    // Version 9 would beat the vault's own version 1 if the query did not filter on vault_id, and
    // its one-byte wrapped key could not be opened.
    tv.exec("INSERT INTO domain_keys (id, vault_id, domain, version, wrapped_key, created_at) "
            "SELECT 'o1', 'other', domain, 9, x'00', created_at FROM domain_keys WHERE domain = 'record_content'");
    auto loaded = load_domain_keys(tv.db(), tv.id(), tv.master());
    ASSERT_TRUE(loaded) << loaded.error().detail();
    EXPECT_EQ(loaded->size(), domain_count);
    for (Domain d : all_domains) {
        ASSERT_NE(loaded->find(domain_text(d)), nullptr) << domain_text(d);
        EXPECT_TRUE(same(*loaded->find(domain_text(d)), tv.key(d))) << domain_text(d);
    }
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM domain_keys WHERE vault_id = ?1 AND version = 1 AND retired_at IS NULL",
                       {tv.id()}),
              10);
}

TEST(DomainKeys, NewestLiveVersionWinsAndItsVersionIsBound) {
    TestVault tv;
    Key32 second = Key32::random();
    // The version given here must equal the row's version column, because loading rebuilds the
    // associated data from the row; a mismatch fails the unwrap.
    auto wrapped = keys::wrap_key(tv.master(), second, domain_key_aad(tv.id(), "revisions", 2));
    ASSERT_TRUE(wrapped);
    // The row goes in with an empty blob, and exec_blob then fills in the wrapped bytes before
    // anything is loaded.
    tv.exec("INSERT INTO domain_keys (id, vault_id, domain, version, wrapped_key, created_at) "
            "VALUES ('r2', ?1, 'revisions', 2, x'', 'x')", {tv.id()});
    tv.exec_blob("UPDATE domain_keys SET wrapped_key = ?1 WHERE id = ?2", "r2", keys::wrapped_to_bytes(*wrapped));
    auto loaded = load_domain_keys(tv.db(), tv.id(), tv.master());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(same(*loaded->find("revisions"), second));

    // Once version 2 is retired, version 1 is live again.
    tv.exec("UPDATE domain_keys SET retired_at = 'x' WHERE id = 'r2'");
    loaded = load_domain_keys(tv.db(), tv.id(), tv.master());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(same(*loaded->find("revisions"), tv.key(Domain::Revisions)));
}

// Any single bad domain fails the whole load with VaultCorrupt, and the detail tells the stages
// apart: no live row, unparsable bytes, or a failed unwrap.
TEST(DomainKeys, FailuresNameTheFirstFailingDomain) {
    struct Case {
        const char* name;
        std::function<void(TestVault&, TestVault&)> tamper;
        bool wrong_master;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"only search row retired",
         [](TestVault& tv, TestVault&) { tv.exec("UPDATE domain_keys SET retired_at = 'x' WHERE domain = 'search'"); },
         false, "missing domain key search"},
        {"row not a wrapped key",
         [](TestVault& tv, TestVault&) {
             // The bytes are well-formed JSON but not a wrapped key, so the failure comes at
             // parsing, before any unwrap is tried.
             tv.exec("UPDATE domain_keys SET wrapped_key = CAST('{\"v\":1}' AS BLOB) WHERE domain = 'attachments'");
         },
         false, "domain key parse"},
        {"wrapped as version 1, row says 2",
         [](TestVault& tv, TestVault&) { tv.exec("UPDATE domain_keys SET version = 2 WHERE domain = 'audit'"); }, false,
         "domain key unwrap audit"},
        {"row moved to another domain",
         [](TestVault& tv, TestVault&) {
             // The copied key is intact and under the right master key; it fails because it was
             // wrapped with sync, not device, in its associated data.
             tv.exec("UPDATE domain_keys SET wrapped_key = (SELECT wrapped_key FROM domain_keys WHERE domain = 'sync') "
                     "WHERE domain = 'device'");
         },
         false, "domain key unwrap device"},
        {"row copied from another vault",
         [](TestVault& tv, TestVault& other) {
             tv.exec_blob("UPDATE domain_keys SET wrapped_key = ?1 WHERE domain = ?2", "backup",
                          other.blob("SELECT wrapped_key FROM domain_keys WHERE domain = ?1", "backup"));
         },
         false, "domain key unwrap backup"},
        {"wrong master key", [](TestVault&, TestVault&) {}, true, "domain key unwrap record_content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh vaults for each case keep one case's damage out of the next.
        TestVault tv, other;
        c.tamper(tv, other);
        Key32 wrong = Key32::random();
        // With a wrong master key no domain can be unwrapped, so the error names record_content,
        // the first one tried.
        auto loaded = load_domain_keys(tv.db(), tv.id(), c.wrong_master ? wrong : tv.master());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code(), ErrorCode::VaultCorrupt);
        EXPECT_EQ(loaded.error().detail(), c.detail);
    }
}

// Asking for a domain that was not loaded is a programming error, so it ends the process instead
// of returning an error. EXPECT_DEATH runs the lookup in a child process, which lets the test
// carry on. Names are case-sensitive: "Search" is refused by insert.
TEST(DomainKeys, LookupOfAnAbsentDomainStopsTheProcess) {
    VaultKeys keys;
    keys.domains.insert("record_content", Key32::random());
    EXPECT_EQ(&keys.domain(Domain::RecordContent), keys.domains.find("record_content"));
    EXPECT_DEATH((void)keys.domain(Domain::Search), "all domain keys are loaded at unlock");
    EXPECT_FALSE(keys.domains.insert("Search", Key32::random()));
}

TEST(UnlockedVault, DroppingItLeavesNoKeyBytesBehind) {
    TestVault tv;
    auto db = database::open(tv.dir() / "second.db");
    ASSERT_TRUE(db);
    VaultKeys keys{Key32::random(), make_domain_keys()};
    // The comparison copies must be taken now, since keys and identity are moved into the vault
    // below.
    std::vector<Key32> copies;
    copies.push_back(keys.master.clone());
    for (Domain d : all_domains) copies.push_back(keys.domain(d).clone());
    DeviceIdentity identity = DeviceIdentity::generate();
    const DeviceSecretBytes secrets = identity.secret_bytes();

    // Building the object in a local buffer keeps its bytes readable after the destructor has run.
    // The scan covers this buffer only, not memory the object points to.
    alignas(UnlockedVault) unsigned char storage[sizeof(UnlockedVault)];
    auto* open = new (storage) UnlockedVault(std::move(*db), tv.id(), tv.dir(), std::move(keys), search::SearchIndex{},
                                             "device", std::move(identity), 0);
    const auto contains = [&](ByteView needle) {
        return std::search(storage, storage + sizeof storage, needle.begin(), needle.end()) != storage + sizeof storage;
    };
    ASSERT_TRUE(contains(copies[0].view()));  // the scan does see a live key
    // Placement new needs an explicit destructor call; the buffer itself is not freed by it.
    open->~UnlockedVault();
    for (const Key32& k : copies) EXPECT_FALSE(contains(k.view()));
    EXPECT_FALSE(contains(ByteView(secrets.signing)));
    EXPECT_FALSE(contains(ByteView(secrets.exchange)));
}

}  // namespace
}  // namespace qf::vault
