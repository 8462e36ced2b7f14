// Unlock attempts in parallel, damaged key envelopes and display names, and writes that go on
// while a vault that is already open is unlocked again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf {
namespace {

using nlohmann::json;

constexpr const char* kRight = "correct horse battery";
// Used for each LockedVault. The last test passes 65536 where this has 8192, to make the
// derivation take longer.
const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};

// Creates a vault and locks it again, so each test starts from what is on disk. The folder member
// must stay declared before the path, whose initializer uses it. The constructor uses EXPECT
// because ASSERT returns from the function, which a constructor does not allow.
struct LockedVault {
    testing::TempDir tmp;
    std::filesystem::path dir = tmp.path() / "vault";
    LockedVault() {
        auto v = session::create_vault(dir, "Home", kRight, kFloor);
        EXPECT_TRUE(v);
        if (v) {
            EXPECT_TRUE(vault::lock(std::move(*v)));
        }
    }
    // Reads the stored counter through a connection of its own. A failed open, a failed query or a
    // missing row gives -1, which matches none of the counts the tests expect.
    std::int64_t failed_attempts() {
        auto db = database::open(dir / "vault.db");
        if (!db) return -1;
        auto st = database::Statement::prepare(*db, "SELECT failed_unlock_attempts FROM vault_meta");
        if (!st || !st->step().value_or(false)) return -1;
        return st->int64(0);
    }
    // A failed ASSERT here leaves only this helper. The calling test is marked as failed but
    // carries on.
    void sql(const std::string& text) {
        auto db = database::open(dir / "vault.db");
        ASSERT_TRUE(db && database::exec_batch(*db, text)) << text;
    }
};

TEST(UnlockBackoff, ParallelWrongGuessesAreCountedOneAtATime) {
    LockedVault lv;
    // The clock stands still while the attempts run, so that the delay the third guess starts
    // cannot run out on a slow machine before the last thread has tried.
    clock::ManualClock still{clock::process_clock().now()};
    // Declared after the manual clock, so it is destroyed first and the clock outlives its use.
    clock::ScopedClock use{still};
    constexpr int kAttempts = 40;
    std::atomic<int> wrong = 0, delayed = 0, other = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i) {
        threads.emplace_back([&] {
            auto r = session::unlock(lv.dir, "not the passphrase");
            // An unlock that succeeds with the wrong passphrase is counted with the unexpected
            // outcomes, which must total 0.
            if (r) {
                ++other;
            } else if (r.error().code() == ErrorCode::InvalidPassphrase) {
                ++wrong;
            } else if (r.error().code() == ErrorCode::UnlockDelayed) {
                ++delayed;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Three guesses are free; the third starts a delay of 2 s, which every later attempt meets.
    EXPECT_EQ(wrong.load(), 3);
    // With 40 attempts, 3 are judged wrong and 37 are delayed. If checking the delay and counting
    // the guess were not one step, more than three threads could get through before the delay took
    // hold.
    EXPECT_EQ(delayed.load(), kAttempts - 3);
    EXPECT_EQ(other.load(), 0);
    // Delayed attempts do not raise the counter, so it stays at 3 rather than 40.
    EXPECT_EQ(lv.failed_attempts(), 3);
}

TEST(UnlockDamage, ADamagedKeyEnvelopeIsCorruptionAndCountsNoGuess) {
    // The first case leaves text that does not parse. The second stays valid JSON but lacks its
    // kdf member. The casts turn the stored blob into text for json_remove and back again.
    const std::vector<std::pair<const char*, std::string>> damage = {
        {"not JSON", "UPDATE key_envelopes SET envelope_json = CAST('{\"v\":1,' AS BLOB)"},
        {"no derivation parameters",
         "UPDATE key_envelopes SET envelope_json = CAST(json_remove(CAST(envelope_json AS TEXT), '$.kdf') AS BLOB)"},
    };
    for (const auto& [what, sql] : damage) {
        SCOPED_TRACE(what);
        // A fresh vault for each case keeps one kind of damage from reaching the next.
        LockedVault lv;
        lv.sql(sql);
        // Both passphrases must get the same answer, so damage is never reported as a wrong guess.
        for (const char* passphrase : {kRight, "a wrong one"}) {
            auto r = session::unlock(lv.dir, passphrase);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), ErrorCode::VaultCorrupt);
        }
        EXPECT_EQ(lv.failed_attempts(), 0);
    }
}

class UnlockCommands : public commands::test::CommandTest {};

TEST_F(UnlockCommands, ADamagedDisplayNameReadsAsNoName) {
    const auto dir = open_cheap_vault();
    ok("vault_lock");
    {
        // The inner scope closes this connection before the vault is unlocked.
        auto db = database::open(dir / "vault.db");
        ASSERT_TRUE(db && database::exec_batch(*db, "UPDATE vault_meta SET display_name_enc = x'00112233'"));
    }
    const json status = ok("vault_unlock", {{"request", {{"passphrase", commands::test::kPassphrase}}}});
    EXPECT_EQ(status["state"], "unlocked");
    // The unlock itself must succeed. Only the name is lost, and it comes back as null rather than
    // as an error.
    EXPECT_TRUE(status["displayName"].is_null());
    EXPECT_EQ(ok("vault_status")["state"], "unlocked");
}

TEST_F(UnlockCommands, RecordsWrittenWhileAnOpenVaultIsUnlockedAgainAreListed) {
    // A derivation long enough for writes to land while the new unlock reads the records.
    const auto dir = data.path() / "vault";
    {
        auto v = session::create_vault(dir, "Home", kRight, KdfParams{"argon2id", 1, 65536, 1, 1});
        ASSERT_TRUE(v);
        // The vault was created directly rather than by a command, and the unlock requests below
        // carry only a passphrase, so the folder is selected here.
        state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& d) { d = dir; });
        commands::install_open_vault(state, std::move(*v));
    }
    std::atomic<bool> stop = false;
    // Guards the set while four writers insert into it. The main thread reads it without the lock,
    // but only after joining them.
    std::mutex acked_mutex;
    std::set<std::string> acked;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // The flag is tested only between records, so a write under way finishes and its id is
            // noted before the thread ends.
            for (int i = 0; !stop.load(); ++i) {
                json draft = {{"recordType", "login"}, {"title", "w" + std::to_string(w) + "-" + std::to_string(i)},
                              {"folderId", nullptr},   {"favourite", false},
                              {"fields", json::array()}, {"tagIds", json::array()}};
                commands::test::Answer a = call("record_create", {{"draft", draft}});
                // A refused write is tolerated and leaves no id. The test holds the vault only to
                // the records it acknowledged.
                if (a.ok()) {
                    std::lock_guard g(acked_mutex);
                    acked.insert(a.value()["summary"]["id"].get<std::string>());
                }
            }
        });
    }
    const json request = {{"request", {{"passphrase", kRight}}}};
    for (int round = 0; round < 3; ++round) {
        // One unlock alone, then two that overlap.
        std::thread second;
        // Rounds 0 and 1 run one unlock each, and round 2 runs two at once. Their results are not
        // checked; the unlock after the loop must succeed.
        if (round == 2) second = std::thread([&] { call("vault_unlock", request); });
        call("vault_unlock", request);
        if (second.joinable()) second.join();
    }
    // The writers are still running here, so records can land during this unlock as well.
    ok("vault_unlock", request);
    stop = true;
    for (auto& t : writers) t.join();

    std::set<std::string> listed;
    for (const json& s : ok("records_list", {{"filter", {{"favouritesOnly", false}, {"scope", "all"}}}}))
        listed.insert(s["id"].get<std::string>());
    std::size_t missing = 0;
    for (const std::string& id : acked) missing += listed.count(id) == 0 ? 1 : 0;
    // Without at least one acknowledged record, the check for missing ones would pass having
    // tested nothing.
    EXPECT_GT(acked.size(), 0u);
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged records";
}

}  // namespace
}  // namespace qf
