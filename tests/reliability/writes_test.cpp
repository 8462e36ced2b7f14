// Writes that fail part-way leave nothing behind, wait their turn on a busy database, and a full
// disk is reported as such while reading goes on.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/health/health.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

using records::ChangeType;

// Makes every insert into `table` fail, as a full disk or a failing device would, until dropped.
struct FailingInserts {
    // The trigger is a TEMP one, so it belongs to the connection behind tv and never becomes part
    // of the database file's own schema. RAISE(ABORT) backs out just the statement that fired it
    // and leaves the surrounding transaction open, so rows written earlier in that transaction
    // disappear only if the code under test rolls back.
    FailingInserts(TestVault& tv, const std::string& table) : tv_(tv) {
        tv_.exec("CREATE TEMP TRIGGER fail_inserts BEFORE INSERT ON main." + table +
                 " BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
    }
    // Dropping the trigger at the end of the scope is what lets a later write on the same
    // connection succeed. The vault is held by reference, so it has to outlive this guard.
    ~FailingInserts() { tv_.exec("DROP TRIGGER temp.fail_inserts"); }
    TestVault& tv_;
};

TEST(RecordWrites, ARecordCommitsWithItsEventAndRevisionOrNotAtAll) {
    // The failure is placed at each of the two companion inserts in turn, with a fresh vault per
    // pass, so neither table's insert can be the one that is left outside the transaction.
    for (const char* table : {"audit_events", "record_revisions"}) {
        SCOPED_TRACE(table);
        TestVault tv;
        {
            FailingInserts failing(tv, table);
            EXPECT_FALSE(records::create_record(tv.v(), draft("Bank", {field("username", "User", "ada")})));
        }
        // The record row, its sync item and its search entry are checked separately, because a
        // leftover in one of them would not show in the others.
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 0);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_items"), 0);
        EXPECT_EQ(found(tv, "bank"), std::vector<std::string>{});
        // The retry the user makes stores the record once.
        create(tv, draft("Bank", {field("username", "User", "ada")}));
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM records"), 1);
        // A single event proves that the failed attempt left none behind; otherwise the list would
        // hold record_created twice.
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
        // The count is taken after the successful update and compared later, so the test does not
        // depend on how many revision rows a create and an update store.
        const std::int64_t revisions = tv.count("SELECT COUNT(*) FROM record_revisions");
        const std::vector<std::string> before = events(tv);
        {
            FailingInserts failing(tv, table);
            EXPECT_FALSE(records::update_record(tv.v(), id, draft("Renamed"), ChangeType::Update));
        }
        EXPECT_EQ(must(records::get_record(tv.v(), id)).summary.title, "Middle");
        // Creation gives revision 1 and the update to "Middle" gives revision 2; a failed update
        // that still advanced the number would show 3 here.
        EXPECT_EQ(must(records::current_revision(tv.v(), id)), 2);
        EXPECT_EQ(tv.count("SELECT COUNT(*) FROM record_revisions"), revisions);
        EXPECT_EQ(events(tv), before);
        // Search is checked both ways: the refused title must not be found, and the title still in
        // force must not have been dropped from the index.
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
        // The envelope is sealed here with a known passphrase, so that both changes have something
        // to open and the old passphrase can be tried again afterwards.
        const auto seal = KeyEnvelope::seal_with_passphrase(tv.id(), EnvelopeType::Passphrase, tv.master(),
                                                            as_bytes(std::string_view("old passphrase")),
                                                            KdfParams{"argon2id", 1, 8192, 1, 1});
        ASSERT_TRUE(seal);
        must(vault::replace_envelopes(tv.db(), tv.id(), *seal, "2026-01-01T00:00:00Z"));
        const std::string live = "SELECT COUNT(*) FROM key_envelopes WHERE retired_at IS NULL";
        // The WHEN clause refuses one event type only. Other events written earlier in the same
        // change are accepted, so the test also shows that they are rolled back with it.
        tv.exec(std::string("CREATE TEMP TRIGGER fail_event BEFORE INSERT ON main.audit_events WHEN NEW.event_type = '") +
                c.failing_event + "' BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
        auto changed = c.upgrade ? vault::upgrade_kdf(tv.v(), "old passphrase")
                                 : vault::change_passphrase(tv.v(), "old passphrase", "new passphrase",
                                                            KdfParams{"argon2id", 1, 8192, 1, 1});
        EXPECT_FALSE(changed);
        // A new envelope stored without retiring the old one would give 2, and a retirement
        // without a replacement would give 0.
        EXPECT_EQ(tv.count(live), 1);
        // The count alone cannot tell which envelope is live; opening it with the old passphrase
        // does.
        EXPECT_EQ(must(vault::verify_passphrase(tv.v(), "old passphrase")), true);
        EXPECT_EQ(events(tv), std::vector<std::string>{});
        tv.exec("DROP TRIGGER temp.fail_event");
    }
}

// Every row of every table of the database file, as text: what a write has stored.
std::string snapshot(const std::filesystem::path& file) {
    // The file is read through a connection of its own, which sees committed data only, so changes
    // still pending on the vault's connection do not appear.
    auto db = must(database::open_reader(file), "open reader");
    // SQLite's internal tables are left out, and sorting by name keeps two snapshots comparable as
    // plain strings.
    auto tables = must(database::Statement::prepare(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name"));
    std::string out;
    while (must(tables.step())) {
        const std::string table = tables.text(0);
        // Ordering by rowid makes the row order repeatable. It also means that each listed table
        // must have a rowid; a WITHOUT ROWID table would make this statement fail to prepare.
        auto rows = must(database::Statement::prepare(db, "SELECT * FROM \"" + table + "\" ORDER BY rowid"));
        out += table + ":\n";
        while (must(rows.step())) {
            for (int c = 0; c < rows.column_count(); ++c) {
                if (rows.is_null(c)) {
                    out += "NULL";
                } else if (rows.storage_class(c) == database::StorageClass::Blob) {
                    // Blobs go in as a hash, which keeps binary data out of the text and still
                    // changes when the blob does.
                    out += hashes::blake3_hex(rows.blob(c));
                } else {
                    out += rows.text(c);
                }
                // The separator keeps column boundaries visible: "ab" and "c" give ab|c|, while
                // "a" and "bc" give a|bc|.
                out += '|';
            }
            out += '\n';
        }
    }
    return out;
}

const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};

// Each audited write commits its rows with its event: when the event's insert fails, the write is
// answered as failed and nothing of it is stored.
TEST(AuditedWrites, NothingIsStoredWhenTheEventCannotBe) {
    // Carries what a case's prepare step and its write have in common. The key is drawn once per
    // instance, so the os_unlock_disabled case prepares with the same instance that its write
    // receives.
    struct Shared {
        std::string record;
        std::filesystem::path dataset;
        Key32 kek = Key32::random();
    };
    struct Case {
        const char* event;
        // May be empty when the write needs no earlier state. It runs before the snapshot and
        // before the trigger exists, so its own rows and events count as the starting point.
        std::function<void(TestVault&, Shared&)> prepare;
        std::function<bool(TestVault&, Shared&)> write;
    };
    using records::TimestampFlag;
    const auto flag = [](TimestampFlag f, bool set) {
        // The flag and value are captured by copy because the returned lambda is called long after
        // the outer call has ended.
        return [f, set](TestVault& tv, Shared& s) { return records::set_timestamp_flag(tv.v(), s.record, f, set).has_value(); };
    };
    // Same call as above, but for preparation: must() insists on success, where the other one
    // hands the outcome back to be checked.
    const auto then = [](TimestampFlag f, bool set) {
        return [f, set](TestVault& tv, Shared& s) { must(records::set_timestamp_flag(tv.v(), s.record, f, set)); };
    };
    const auto passphrase_envelope = [](TestVault& tv, Shared&) {
        const auto seal = KeyEnvelope::seal_with_passphrase(tv.id(), EnvelopeType::Passphrase, tv.master(),
                                                            as_bytes(std::string_view("old passphrase")), kFloor);
        ASSERT_TRUE(seal);
        must(vault::replace_envelopes(tv.db(), tv.id(), *seal, "2026-01-01T00:00:00Z"));
    };
    const std::vector<Case> cases = {
        {"record_archived", {}, flag(TimestampFlag::Archived, true)},
        {"record_unarchived", then(TimestampFlag::Archived, true), flag(TimestampFlag::Archived, false)},
        {"record_trashed", {}, flag(TimestampFlag::Trashed, true)},
        {"record_restored", then(TimestampFlag::Trashed, true), flag(TimestampFlag::Trashed, false)},
        {"record_purged", {}, [](TestVault& tv, Shared& s) { return records::purge_record(tv.v(), s.record).has_value(); }},
        {"health_check", {}, [](TestVault& tv, Shared&) { return health::analyze(tv.v()).has_value(); }},
        {"breach_check_local",
         [](TestVault&, Shared& s) {
             std::filesystem::create_directory(s.dataset);
             // The temporary stream closes at the end of this statement, so the line is on disk
             // before the check reads it. The dataset lies outside vault.db and does not enter the
             // snapshot.
             std::ofstream(s.dataset / "5BAA6.txt") << "1E4C9B93F3F0682250B6CF8331B7EE68FD8:3\n";
         },
         [](TestVault& tv, Shared& s) { return health::breach_check_local(tv.v(), s.dataset.string()).has_value(); }},
        {"master_key_rotated", passphrase_envelope,
         [](TestVault& tv, Shared&) {
             return session::rotation::rotate_master(tv.v(), "old passphrase", kFloor).has_value();
         }},
        // The first batch re-keys the only record; the second finds none left and ends the run.
        {"record_keys_rotated", [](TestVault& tv, Shared&) { must(session::rotation::rotate_record_keys(tv.v(), 1)); },
         [](TestVault& tv, Shared&) { return session::rotation::rotate_record_keys(tv.v(), 1).has_value(); }},
        {"os_unlock_enabled", {}, [](TestVault& tv, Shared& s) { return vault::enable_os_unlock(tv.v(), s.kek).has_value(); }},
        {"os_unlock_disabled", [](TestVault& tv, Shared& s) { must(vault::enable_os_unlock(tv.v(), s.kek)); },
         [](TestVault& tv, Shared&) { return vault::disable_os_unlock(tv.v()).has_value(); }},
        {"vault_locked", {}, [](TestVault& tv, Shared&) { return vault::lock(std::move(tv.v())).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        TestVault tv;
        Shared shared;
        shared.dataset = tv.dir() / "dataset";
        shared.record = create(tv, draft("Bank", {field("password", "Password", "password", true)}));
        if (c.prepare) c.prepare(tv, shared);
        const std::string before = snapshot(tv.dir() / "vault.db");
        tv.exec(std::string("CREATE TEMP TRIGGER fail_event BEFORE INSERT ON main.audit_events WHEN NEW.event_type = '") +
                c.event + "' BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
        EXPECT_FALSE(c.write(tv, shared));
        // The snapshot opens the file by its path, so it works even for vault_locked, whose write
        // has moved the vault out of the fixture.
        EXPECT_EQ(snapshot(tv.dir() / "vault.db"), before);
    }
}

// While this lives, every connection opened refuses to insert audit events: the seam for the
// writes that open a connection of their own.
class EventsRefusedOnNewConnections {
  public:
    // The registration is process-wide and SQLite runs it for each connection opened from now on;
    // those already open are unaffected. The API takes a plain void function pointer but calls it
    // with the three arguments that install declares, hence the cast.
    EventsRefusedOnNewConnections() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
    // Cancelling affects later connections only; one opened while this object lived keeps its
    // authorizer until it closes.
    ~EventsRefusedOnNewConnections() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }

  private:
    static int authorize(void*, int action, const char* table, const char*, const char*, const char*) {
        // SQLite passes the table name in this argument for an insert, but other actions may pass
        // null, so the pointer is tested before a string_view is built from it. SQLITE_DENY makes
        // preparing the statement fail, so the insert never starts to run.
        return action == SQLITE_INSERT && table != nullptr && std::string_view(table) == "audit_events" ? SQLITE_DENY
                                                                                                      : SQLITE_OK;
    }
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        return sqlite3_set_authorizer(db, &authorize, nullptr);
    }
};

TEST(AuditedWrites, VaultCreationAndUnlocksStoreNothingWithoutTheirEvent) {
    TempDir tmp;
    const std::filesystem::path dir = tmp.path() / "vault";
    constexpr std::string_view kPassphrase = "correct horse battery";
    {
        EventsRefusedOnNewConnections refused;
        EXPECT_FALSE(session::create_vault(dir, "Home", kPassphrase, kFloor));
    }
    // No vault was made, so a new attempt in the same place is not refused.
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.db"));
    // Locking at once closes this session before the snapshot, so the events of creating and
    // locking are already part of it.
    must(vault::lock(must(session::create_vault(dir, "Home", kPassphrase, kFloor))));

    const std::string before = snapshot(dir / "vault.db");
    {
        EventsRefusedOnNewConnections refused;
        EXPECT_FALSE(session::unlock(dir, kPassphrase));
        // The failed attempt is not counted without its event either.
        auto wrong = session::unlock(dir, "not the passphrase");
        ASSERT_FALSE(wrong);
        // Had the attempt been answered as a wrong passphrase, the caller would have an outcome
        // that no event records; the failure to store the event has to win.
        EXPECT_NE(wrong.error().code(), ErrorCode::InvalidPassphrase);
    }
    EXPECT_EQ(snapshot(dir / "vault.db"), before);
    must(session::unlock(dir, kPassphrase));
}

TEST(RecordWrites, WritesWaitForAnotherWriterInsteadOfFailingAtOnce) {
    TestVault tv;
    const std::string id = create(tv, draft("Bank"));
    auto other = database::open(tv.dir() / "vault.db");
    ASSERT_TRUE(other);
    const auto hold_write_lock = [&other](std::promise<void>& held) {
        // BEGIN IMMEDIATE takes the write lock straight away instead of at the first write.
        // Assigning updated_at to itself makes a real write without changing any value.
        ASSERT_TRUE(database::exec_batch(*other, "BEGIN IMMEDIATE; UPDATE vault_meta SET updated_at = updated_at"));
        // Signalled only once the lock is held, so the main thread cannot slip its write in first;
        // the sleep then keeps the lock while that write is attempted.
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(database::exec_batch(*other, "COMMIT"));
    };
    const std::vector<std::pair<const char*, std::function<bool()>>> writes = {
        {"audit append",
         [&] {
             return audit::append({tv.db(), tv.id(), &tv.key(vault::Domain::Audit)},
                                  {audit::events::health_check, "Health check run"})
                 .has_value();
         }},
        {"record update",
         [&] { return records::update_record(tv.v(), id, draft("Renamed"), ChangeType::Update).has_value(); }},
        {"record create", [&] { return records::create_record(tv.v(), draft("Second")).has_value(); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        // A promise can be fulfilled only once, so each write gets a new one.
        std::promise<void> held;
        std::thread writer(hold_write_lock, std::ref(held));
        held.get_future().wait();
        EXPECT_TRUE(write());
        // The join lets the other connection finish its COMMIT before the next pass begins a
        // transaction on it, and a thread still joinable at destruction would end the process.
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
    // The limit applies to this connection, and space left inside existing pages can still be
    // used. The first few records may therefore fit, which is why the loop below keeps writing
    // until one is refused.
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
        // An event may still fit where a whole record did not, so events are appended until one is
        // refused as well.
        auto r = audit::append({tv.db(), tv.id(), &tv.key(vault::Domain::Audit)},
                               {audit::events::health_check, "Health check run"});
        if (!r) {
            EXPECT_EQ(r.error().code(), ErrorCode::StorageFull);
            break;
        }
    }

    // The field id was fetched before the disk filled, and the reveal must give the value although
    // the log has no room for another event.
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
    // Search must still find the first record after all the refused writes.
    EXPECT_FALSE(found(tv, "bank").empty());
}

}  // namespace
}  // namespace qf::testing
