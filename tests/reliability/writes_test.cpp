// Writes that fail part-way leave nothing behind, wait their turn on a busy database, and a full
// disk is reported as such while reading goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "src/audit/audit.hpp"
#include "crypto/envelope.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/passphrase.hpp"
#include "src/vault/reauth.hpp"
#include "src/records/reveal.hpp"
#include "src/records/views.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

using records::ChangeType;

// Makes every insert into `table` fail, as a full disk or a failing device would, until dropped.
struct FailingInserts {
    FailingInserts(TestVault& tv, const std::string& table) : tv_(tv) {
        tv_.exec("CREATE TEMP TRIGGER fail_inserts BEFORE INSERT ON main." + table +
                 " BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
    }
    ~FailingInserts() { tv_.exec("DROP TRIGGER temp.fail_inserts"); }
    TestVault& tv_;
};

TEST(RecordWrites, ARecordCommitsWithItsEventAndRevisionOrNotAtAll) {
    for (const char* table : {"audit_events", "record_revisions"}) {
        SCOPED_TRACE(table);
        TestVault tv;
        {
            FailingInserts failing(tv, table);
            EXPECT_FALSE(records::create_record(tv.v(), draft("Bank", {field("username", "User", "ada")})));
        }
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 0);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 0);
        EXPECT_EQ(found(tv, "bank"), std::vector<std::string>{});
        // The retry the user makes stores the record once.
        create(tv, draft("Bank", {field("username", "User", "ada")}));
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 1);
        EXPECT_EQ(events(tv), (std::vector<std::string>{"record_created"}));
    }
}

TEST(RecordWrites, AnUpdateCommitsWithItsEventAndRevisionOrNotAtAll) {
    for (const char* table : {"audit_events", "record_revisions"}) {
        SCOPED_TRACE(table);
        TestVault tv;
        const std::string id = create(tv, draft("Bank"));
        // After one update the next one stores a revision of its own (revision 2).
        must(records::update_record(tv.v(), id, draft("Middle"), ChangeType::Update));
        const std::int64_t revisions = tv.count("SELECT COUNT(*) FROM record_revisions");
        const std::vector<std::string> before = events(tv);
        {
            FailingInserts failing(tv, table);
            EXPECT_FALSE(records::update_record(tv.v(), id, draft("Renamed"), ChangeType::Update));
        }
        EXPECT_EQ(must(records::get_record(tv.v(), id)).summary.title, "Middle");
        EXPECT_EQ(must(records::current_revision(tv.v(), id)), 2);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions"), revisions);
        EXPECT_EQ(events(tv), before);
        EXPECT_EQ(found(tv, "renamed"), std::vector<std::string>{});
        EXPECT_EQ(found(tv, "middle"), std::vector<std::string>{id});
    }
}

TEST(KeyWrites, APassphraseChangeCommitsWithItsEvents) {
    // The last event of each change fails: the change is not made (the old envelope stays live).
    const struct {
        const char* failing_event;
        bool upgrade;
    } cases[] = {{"passphrase_changed", false}, {"kdf_upgraded", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_event);
        TestVault tv;
        const auto seal = KeyEnvelope::seal_with_passphrase(tv.id(), EnvelopeType::Passphrase, tv.master(),
                                                            as_bytes(std::string_view("old passphrase")),
                                                            KdfParams{"argon2id", 1, 8192, 1, 1});
        ASSERT_TRUE(seal);
        must(vault::replace_envelopes(tv.db(), tv.id(), *seal, "2026-01-01T00:00:00Z"));
        const std::string live = "SELECT COUNT(*) FROM key_envelopes WHERE retired_at IS NULL";
        tv.exec(std::string("CREATE TEMP TRIGGER fail_event BEFORE INSERT ON main.audit_events WHEN NEW.event_type = '") +
                c.failing_event + "' BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
        auto changed = c.upgrade ? vault::upgrade_kdf(tv.v(), "old passphrase")
                                 : vault::change_passphrase(tv.v(), "old passphrase", "new passphrase",
                                                            KdfParams{"argon2id", 1, 8192, 1, 1});
        EXPECT_FALSE(changed);
        EXPECT_EQ(tv.count(live), 1);
        EXPECT_EQ(must(vault::verify_passphrase(tv.v(), "old passphrase")), true);
        EXPECT_EQ(events(tv), std::vector<std::string>{});
        tv.exec("DROP TRIGGER temp.fail_event");
    }
}

TEST(RecordWrites, WritesWaitForAnotherWriterInsteadOfFailingAtOnce) {
    TestVault tv;
    const std::string id = create(tv, draft("Bank"));
    auto other = database::open(tv.dir() / "vault.db");
    ASSERT_TRUE(other);
    const auto hold_write_lock = [&other](std::promise<void>& held) {
        ASSERT_TRUE(database::exec_batch(*other, "BEGIN IMMEDIATE; UPDATE vault_meta SET updated_at = updated_at"));
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(database::exec_batch(*other, "COMMIT"));
    };
    const std::vector<std::pair<const char*, std::function<bool()>>> writes = {
        {"audit append",
         [&] {
             return audit::append(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), std::nullopt, std::nullopt,
                                  audit::events::health_check, "Health check run", std::nullopt)
                 .has_value();
         }},
        {"record update",
         [&] { return records::update_record(tv.v(), id, draft("Renamed"), ChangeType::Update).has_value(); }},
        {"record create", [&] { return records::create_record(tv.v(), draft("Second")).has_value(); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        std::promise<void> held;
        std::thread writer(hold_write_lock, std::ref(held));
        held.get_future().wait();
        EXPECT_TRUE(write());
        writer.join();
    }
    EXPECT_EQ(must(audit::verify(tv.db(), tv.id(), &tv.key(vault::Domain::Audit))).ok, true);
}

TEST(FullDisk, WritesAnswerStorageFullAndReadingGoesOn) {
    TestVault tv;
    const std::string id = create(tv, draft("Bank", {field("password", "Password", "s3cret-value", true)}));
    const std::string field_id = must(records::get_record(tv.v(), id)).fields.at(0).id;
    // The database may not grow past its present size: the next page it needs is refused as a
    // full disk is.
    const std::int64_t pages = tv.count("PRAGMA page_count");
    tv.exec("PRAGMA max_page_count = " + std::to_string(pages));
    std::optional<VaultError> failure;
    for (int i = 0; i < 2000 && !failure; ++i) {
        auto r = records::create_record(tv.v(), draft("Filler " + std::to_string(i), {field("text", "N", std::string(300, 'x'))}));
        if (!r) failure = r.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::StorageFull);
    EXPECT_TRUE(failure->retryable());
    // Fill the audit log's pages too, so that an event has nowhere to go.
    for (int i = 0; i < 2000; ++i) {
        auto r = audit::append(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), std::nullopt, std::nullopt,
                               audit::events::health_check, "Health check run", std::nullopt);
        if (!r) {
            EXPECT_EQ(r.error().code(), ErrorCode::StorageFull);
            break;
        }
    }

    auto revealed = records::reveal_field(tv.v(), id, field_id, records::RevealPurpose::Reveal);
    ASSERT_TRUE(revealed) << revealed.error().detail();
    EXPECT_EQ(revealed->view(), "s3cret-value");
    {
        // The access stamp of a read fails (here by a trigger): the read still answers.
        tv.exec("CREATE TEMP TRIGGER fail_stamp BEFORE UPDATE OF accessed_at ON main.records "
                "BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
        auto got = records::get_record(tv.v(), id);
        ASSERT_TRUE(got) << got.error().detail();
        EXPECT_EQ(got->summary.title, "Bank");
        tv.exec("DROP TRIGGER temp.fail_stamp");
    }
    EXPECT_FALSE(found(tv, "bank").empty());
}

}  // namespace
}  // namespace qf::testing
