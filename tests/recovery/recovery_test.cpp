// Recovery packages: making one, opening a vault with it and a new passphrase, and the checks a
// package from outside goes through. Vaults and packages use the derivation policy's floor.
#include "src/recovery/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::recovery {
namespace {

using nlohmann::json;
using vault::UnlockedVault;
using vault::test::floor_params;
using vault::test::kPassphrase;

// Differs from both the vault's passphrase and kNew, so a mix-up between the three shows as a
// failed unlock. It also meets the 12-character minimum for recovery passphrases.
constexpr const char* kRecovery = "recovery words, kept apart";
constexpr const char* kNew = "a passphrase set by recovery";

// Keeps each byte, line ends included. A file that cannot be opened gives an empty string, not a
// failure, which lets files_on_disk() cope with an absent log.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces whatever the path held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next line can read the file.
void spill(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Adds packages to the lifecycle fixture. Where a test opens the vault again, the earlier open one
// has already been given up, either through vault::lock or because it was a temporary or a local
// whose scope ended.
class RecoveryTest : public vault::test::LifecycleTest {
  protected:
    std::filesystem::path package_path(const std::string& name = "package.qfrecovery") { return dir_ / name; }

    // A vault with a package made for it, left locked.
    std::string vault_with_package(const std::string& name = "package.qfrecovery") {
        // The checks below use EXPECT because ASSERT returns without a value and cannot stand in a
        // function that returns a string.
        UnlockedVault v = create();
        auto made = create_recovery_package(v, package_path(name), kRecovery, floor_params());
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        // Copied out first, since the vault is moved into lock() on the next line.
        std::string id = v.vault_id;
        EXPECT_TRUE(vault::lock(std::move(v)));
        return id;
    }
    VaultResult<UnlockedVault> recover(const std::filesystem::path& package,
                                       const std::string& recovery = kRecovery,
                                       const std::string& fresh = kNew) {
        // The unlock step is handed over as a function. It is the session's own, which is why a
        // recovery leaves an unlock_success event ahead of recovery_used.
        return recover_access(vault_dir(), package, recovery, fresh, floor_params(),
                              session::unlock_with_master);
    }
    std::int64_t count(const std::string& event) {
        // The name goes into the SQL text as it is, so it must be a plain word without quotes.
        return number("SELECT COUNT(*) FROM audit_events WHERE event_type = '" + event + "'");
    }
    // Includes retired envelopes, in order of insertion: after one replacement, [0] is the retired
    // envelope and [1] the live one.
    std::vector<KeyEnvelope> envelopes(const std::string& type) {
        std::vector<KeyEnvelope> out;
        auto db = peek();
        auto st = database::Statement::prepare(
            db, "SELECT envelope_json FROM key_envelopes WHERE envelope_type = ?1 ORDER BY rowid");
        st->bind_text(1, type);
        while (st->step().value_or(false)) out.push_back(KeyEnvelope::from_bytes(st->blob(0)).value());
        return out;
    }
    std::string files_on_disk() {
        // With a write-ahead log, a page may be in the database file, in the log or in both, so
        // bytes count as gone just when neither file holds them.
        return slurp(vault_dir() / "vault.db") + slurp(vault_dir() / "vault.db-wal");
    }
};

// The associated-data encoding written out by hand, hashed by Debian's b3sum.
std::string b3sum_of_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                           const std::filesystem::path& scratch) {
    // The hash input starts with this fixed context, followed by the pairs in the order given. A
    // length before each key and value keeps boundaries distinct: without it, "ab" with "c" and
    // "a" with "bc" would give the same bytes.
    std::string bytes = "qfvault/1";
    auto le32 = [&](std::size_t n) {
        // Four bytes, lowest first: 300 is written as 2C 01 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    };
    for (const auto& [k, v] : pairs) {
        le32(k.size());
        bytes += k;
        le32(v.size());
        bytes += v;
    }
    spill(scratch, bytes);
    // The quotes keep a path with blanks in one piece. Error output is dropped, so a missing b3sum
    // yields an empty string, which the caller takes as the sign to skip.
    FILE* p = popen(("b3sum --no-names '" + scratch.string() + "' 2>/dev/null").c_str(), "r");
    std::string out;
    if (p != nullptr) {
        char buf[128] = {};
        while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST_F(RecoveryTest, PackageFileHasItsFixedFormAndIntegrity) {
    UnlockedVault v = create();
    // Sets the package's time apart from the vault's: the clock starts at 08:00:00, so created_at
    // must read 08:01:00.
    clock_.advance(60);
    ASSERT_TRUE(create_recovery_package(v, package_path(), kRecovery, floor_params()));

    const std::string text = slurp(package_path());
    struct stat st {};
    ASSERT_EQ(::stat(package_path().c_str(), &st), 0);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(text.back(), '\n');
    // rfind with position 0 tests for a prefix, so this pins the opening bytes, indentation
    // included.
    EXPECT_EQ(text.rfind("{\n  \"format_version\": 1,\n  \"vault_id\": \"" + v.vault_id + "\",\n", 0), 0u);
    EXPECT_NE(text.find("\"envelope\": [\n    123,\n    34,\n"), std::string::npos);  // `{"`, one byte a line

    const json doc = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys; the order on disk is checked through the text itself.
    std::size_t at = 0;
    for (const char* key :
         {"format_version", "vault_id", "created_at", "envelope", "instructions", "integrity"}) {
        // The line break and two-space indent restrict the match to top-level keys. The first is
        // found at offset 1, right after the brace, which is past the initial 0; each later key
        // must lie beyond the one before.
        const std::size_t found = text.find(std::string("\n  \"") + key + "\":");
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, at) << key;
        at = found;
    }
    // Together with the loop above, this rules out a key beyond the six listed.
    EXPECT_EQ(keys.size(), 6u);
    EXPECT_EQ(doc["created_at"], "2027-01-15T08:01:00Z");
    EXPECT_EQ(doc["instructions"].get<std::string>().size(), 228u);

    // The envelope is the row's bytes; the integrity value is the BLAKE3 of the three pairs.
    const std::vector<std::uint8_t> bytes = doc["envelope"].get<std::vector<std::uint8_t>>();
    const auto rows = envelopes("recovery");
    ASSERT_EQ(rows.size(), 1u);
    // Holds only if parsing an envelope and writing it again gives the same bytes, because
    // envelopes() returns parsed ones.
    EXPECT_EQ(rows[0].to_bytes(), bytes);
    EXPECT_EQ(rows[0].kdf, floor_params());
    // The creation time comes from the envelope, not from the package's own created_at. That is
    // why a package with an edited created_at still opens in a later test.
    const std::string reference = b3sum_of_pairs(
        {{"recovery", v.vault_id}, {"created", rows[0].created_at}, {"env", b64::serialize(bytes)}},
        dir_ / "pairs");
    if (reference.empty()) GTEST_SKIP() << "b3sum is not installed";
    EXPECT_EQ(doc["integrity"], reference);
    EXPECT_EQ(recovery_integrity(v.vault_id, rows[0].created_at, bytes), reference);

    EXPECT_EQ(number("SELECT recovery_enabled FROM vault_meta"), 1);
    EXPECT_EQ(events().back(), "recovery_package_created");
}

TEST_F(RecoveryTest, RecoveryReplacesThePassphraseAndKeepsThePackageWorking) {
    const std::string id = vault_with_package();
    // Taken now because recovery destroys it. The envelope is stored as JSON with this part in
    // Base64, so that is the form to look for on disk.
    const std::string old_sealed = b64::serialize(envelopes("passphrase").at(0).sealed.ct);
    // Shows that the search can find the old key at all; without it, the absence check after
    // recovery would pass even if it looked for the wrong form.
    ASSERT_NE(files_on_disk().find(old_sealed), std::string::npos);
    clock_.advance(120);
    {
        auto open = recover(package_path());
        ASSERT_TRUE(open) << open.error().message();
        EXPECT_EQ(open->vault_id, id);
        // 120 is how far the clock was moved, so the reauthentication period ends 300 seconds
        // after the recovery.
        EXPECT_EQ(open->reauth_until, vault::test::kStart + 120 + 300);
        const auto e = events();
        // Compares just the last two events, since creating the vault and the package logged
        // events of their own.
        EXPECT_EQ(std::vector<std::string>(e.end() - 2, e.end()),
                  (std::vector<std::string>{"unlock_success", "recovery_used"}));
        // Every passphrase envelope but the new one is retired with its sealed key destroyed, and the
        // bytes of the old one are gone from the database file and its log.
        const auto rows = envelopes("passphrase");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].sealed, vault::destroyed_seal());
        EXPECT_EQ(
            text("SELECT retired_at FROM key_envelopes WHERE envelope_type='passphrase' ORDER BY rowid"),
            "2027-01-15T08:02:00Z");
        EXPECT_TRUE(rows[1].open_with_passphrase(id, as_bytes(kNew)));
        // Looked up while the vault is still open, so the removal must be part of the recovery and
        // not a side effect of closing the database.
        EXPECT_EQ(files_on_disk().find(old_sealed), std::string::npos);
        // Recovery itself stays as it was.
        EXPECT_EQ(
            number(
                "SELECT COUNT(*) FROM key_envelopes WHERE envelope_type='recovery' AND retired_at IS NULL"),
            1);
        EXPECT_EQ(number("SELECT recovery_enabled FROM vault_meta"), 1);
        EXPECT_EQ(number("SELECT key_derivation_version FROM vault_meta"), 1);
        ASSERT_TRUE(vault::lock(std::move(*open)));
    }
    auto old = session::unlock(vault_dir(), kPassphrase);
    ASSERT_FALSE(old);
    // The same code as for a passphrase that was never valid: the retired envelope gets no message
    // of its own.
    EXPECT_EQ(old.error().code(), ErrorCode::InvalidPassphrase);
    auto fresh = session::unlock(vault_dir(), kNew);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(vault::lock(std::move(*fresh)));
    // The same package opens the vault again.
    EXPECT_TRUE(recover(package_path(), kRecovery, "yet another passphrase"));
}

TEST_F(RecoveryTest, ANewerPackageRetiresTheOlder) {
    vault_with_package("first.qfrecovery");
    {
        auto open = session::unlock(vault_dir(), kPassphrase);
        ASSERT_TRUE(open);
        // Moves the second package to 08:00:30, the time the first one's envelope must carry as
        // retired_at.
        clock_.advance(30);
        ASSERT_TRUE(
            create_recovery_package(*open, package_path("second.qfrecovery"), kRecovery, floor_params()));
        ASSERT_TRUE(vault::lock(std::move(*open)));
    }
    const auto rows = envelopes("recovery");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sealed, vault::destroyed_seal());
    EXPECT_EQ(text("SELECT retired_at FROM key_envelopes WHERE envelope_type='recovery' ORDER BY rowid"),
              "2027-01-15T08:00:30Z");
    EXPECT_EQ(
        number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type='recovery' AND retired_at IS NULL"),
        1);

    // The older package still opens with its passphrase and unlocks, then is refused.
    const std::int64_t unlocks = count("unlock_success");
    auto replaced = recover(package_path("first.qfrecovery"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code(), ErrorCode::PermissionDenied);
    EXPECT_EQ(replaced.error().detail(), "this recovery package has been replaced by a newer one");
    // The refusal comes after the unlock: the old file is intact and its passphrase right, and it
    // is the vault's own record that shows the envelope as retired. The unlock is therefore
    // logged, but recovery_used is not.
    EXPECT_EQ(count("unlock_success"), unlocks + 1);
    EXPECT_EQ(count("recovery_used"), 0);
    EXPECT_TRUE(session::unlock(vault_dir(), kPassphrase));  // the passphrase was not replaced
    EXPECT_TRUE(recover(package_path("second.qfrecovery")));
}

TEST_F(RecoveryTest, PassphraseLengthsAreCountedInCharacters) {
    UnlockedVault v = create();
    struct Case {
        const char* passphrase;
        bool accepted;
    } cases[] = {
        {"elevenchars", false},
        {"twelve chars", true},
        {"ééééééééééé", false},  // 11 characters, 22 bytes
        {"éééééééééééé", true},  // 12 characters
    };
    // The eleven accented letters take 22 bytes, so counting bytes would wrongly let them through.
    for (const Case& c : cases) {
        // The path is the same each time, so the second accepted package also has to replace the
        // file of the first.
        auto made = create_recovery_package(v, package_path(), c.passphrase, floor_params());
        EXPECT_EQ(bool(made), c.accepted) << c.passphrase;
        if (!made) {
            EXPECT_EQ(made.error().code(), ErrorCode::InvalidInput);
            EXPECT_EQ(made.error().detail(), "recovery passphrase must be at least 12 characters");
        }
    }
    // One envelope for each accepted passphrase; the two refused ones leave no row.
    EXPECT_EQ(envelopes("recovery").size(), 2u);
}

TEST_F(RecoveryTest, AShortNewPassphraseIsRefusedBeforeAnythingChanges) {
    vault_with_package();
    const auto events_before = events();
    const auto unlocked_at = text("SELECT last_unlocked_at FROM vault_meta");
    // Without this step, an unlock would write the same last_unlocked_at again and the comparison
    // below could not notice it.
    clock_.advance(10);
    // Empty, 7 characters in 7 bytes, and 7 characters in 14 bytes; the last would pass a minimum
    // of 8 if bytes were counted.
    for (const char* fresh : {"", "seven c", "ééééééé"}) {
        auto refused = recover(package_path(), kRecovery, fresh);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidInput);
        EXPECT_EQ(refused.error().detail(), "passphrase must be at least 8 characters");
    }
    EXPECT_EQ(events(), events_before);
    EXPECT_EQ(text("SELECT last_unlocked_at FROM vault_meta"), unlocked_at);
    EXPECT_TRUE(session::unlock(vault_dir(), kPassphrase));
    // Exactly at the minimum, and proof that the refusals left the package usable.
    EXPECT_TRUE(recover(package_path(), kRecovery, "éééééééé"));  // 8 characters
}

TEST_F(RecoveryTest, AWrongRecoveryPassphraseTouchesNothing) {
    vault_with_package();
    const auto events_before = events();
    auto wrong = recover(package_path(), "not the recovery words");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), ErrorCode::InvalidPassphrase);
    // Unlike a failed unlock with the vault's passphrase, this one is kept out of the attempt
    // counter, and the error carries 0 seconds.
    EXPECT_EQ(wrong.error().seconds(), 0u);
    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 0);
    EXPECT_EQ(events(), events_before);
}

TEST_F(RecoveryTest, APackageOfAnotherVaultIsAConflict) {
    vault_with_package();
    // A second vault in a directory of its own, with its own package.
    auto other = session::create_vault(dir_ / "other", "Other", kPassphrase, floor_params());
    ASSERT_TRUE(other);
    // Uses the same recovery passphrase as the first vault's package, so the package opens and the
    // refusal can come just from its belonging to another vault.
    ASSERT_TRUE(create_recovery_package(*other, package_path("other.qfrecovery"), kRecovery, floor_params()));
    ASSERT_TRUE(vault::lock(std::move(*other)));

    const auto events_before = events();
    auto conflict = recover(package_path("other.qfrecovery"));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), ErrorCode::RestoreConflict);
    // The conflict is found before the vault is unlocked, so not even an unlock_success event
    // appears.
    EXPECT_EQ(events(), events_before);
    EXPECT_TRUE(session::unlock(vault_dir(), kPassphrase));
}

TEST_F(RecoveryTest, AFailedWriteLeavesTheVaultAsItWas) {
    vault_with_package();
    auto open = session::unlock(vault_dir(), kPassphrase);
    ASSERT_TRUE(open);
    // Remembers which envelope is live, not merely that there is one: a retired envelope replaced
    // by a new one would keep the count at 1.
    const std::string live_before =
        text("SELECT id FROM key_envelopes WHERE envelope_type='recovery' AND retired_at IS NULL").value();
    const std::int64_t created_before = count("recovery_package_created");

    // The file cannot be written: nothing in the vault changes, the older package keeps working.
    auto unwritable =
        create_recovery_package(*open, dir_ / "missing" / "p.qfrecovery", kRecovery, floor_params());
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(text("SELECT id FROM key_envelopes WHERE envelope_type='recovery' AND retired_at IS NULL"),
              live_before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type='recovery'"), 1);
    EXPECT_EQ(count("recovery_package_created"), created_before);

    // The file was written but the vault refuses the change: the file, which would open nothing, goes.
    ASSERT_TRUE(database::exec_batch(open->conn,
                                     "CREATE TEMP TRIGGER refuse BEFORE INSERT ON key_envelopes "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The trigger is temporary and belongs to this connection, so the call has to run on the same
    // open vault. It fires on the insert of the new envelope, by which time the package file is
    // already on disk.
    auto refused =
        create_recovery_package(*open, package_path("refused.qfrecovery"), kRecovery, floor_params());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::Internal);
    EXPECT_FALSE(std::filesystem::exists(package_path("refused.qfrecovery")));
    // Retiring the old envelope and adding the new one succeed or fail together; otherwise the
    // vault could end up with no working package.
    EXPECT_EQ(text("SELECT id FROM key_envelopes WHERE envelope_type='recovery' AND retired_at IS NULL"),
              live_before);
    EXPECT_EQ(count("recovery_package_created"), created_before);
    ASSERT_TRUE(vault::lock(std::move(*open)));

    // Recovery inserts a passphrase envelope, which the trigger would also refuse; it went away
    // with the connection closed by lock().
    EXPECT_TRUE(recover(package_path()));
}

TEST_F(RecoveryTest, APackageFromOutsideIsCheckedBeforeItIsOpened) {
    vault_with_package();
    const std::string original = slurp(package_path());
    const json doc = json::parse(original);
    // A readable envelope with one of its own parts changed.
    const auto envelope_bytes = doc["envelope"].get<std::vector<std::uint8_t>>();
    json envelope = json::parse(std::string(envelope_bytes.begin(), envelope_bytes.end()));
    // The envelope stays well formed, so parsing cannot catch the change and the integrity value
    // has to.
    envelope["created_at"] = "2020-01-01T00:00:00Z";
    const std::string changed_envelope = envelope.dump();

    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string detail;  // "" when the package still works
    } cases[] = {
        {"created_at", [](json& d) { d["created_at"] = "1999-01-01T00:00:00Z"; }, ""},
        {"instructions", [](json& d) { d["instructions"] = "other words"; }, ""},
        {"unknown key", [](json& d) { d["comment"] = 1; }, ""},
        {"vault_id", [](json& d) { d["vault_id"] = "00000000-0000-4000-8000-000000000000"; },
         "recovery package integrity"},
        {"integrity", [](json& d) { d["integrity"] = std::string(64, '0'); }, "recovery package integrity"},
        {"readable envelope",
         [&](json& d) {
             d["envelope"] = std::vector<std::uint8_t>(changed_envelope.begin(), changed_envelope.end());
         },
         "recovery package integrity"},
        {"unreadable envelope",
         [](json& d) {
             // These bytes are `{}`, valid JSON without an envelope's members. The integrity value
             // no longer matches either, so the expected detail shows that the envelope is parsed
             // before integrity is compared.
             d["envelope"] = std::vector<std::uint8_t>{123, 125};
         },
         "recovery envelope parse"},
        {"envelope as Base64", [](json& d) { d["envelope"] = "eyJ9"; },
         "recovery package: invalid type: string \"eyJ9\", expected a sequence at line "},
        {"byte over 255", [](json& d) { d["envelope"][0] = 256; }, "recovery package: "},
        {"missing integrity", [](json& d) { d.erase("integrity"); },
         "recovery package: missing field `integrity`"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Starts from the untouched document, so a row carries its own edit alone.
        json edited = doc;
        c.edit(edited);
        const auto path = package_path("case" + std::to_string(i++));
        spill(path, edited.dump(2));
        // `i` has already been raised, so the first row uses case0 with "new passphrase 1". The
        // rows that succeed really do change the vault's passphrase, which does not disturb later
        // rows because they open it through the package.
        auto r = recover(path, kRecovery, "new passphrase " + std::to_string(i));
        if (c.detail.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code(), ErrorCode::BackupIntegrityFailed) << c.name;
        // Just the start is compared, since the reader's messages go on with the position in the
        // text.
        EXPECT_EQ(r.error().detail().rfind(c.detail, 0), 0u) << c.name << ": " << r.error().detail();
    }

    // A key given twice (the reader refuses it; the edit above cannot make one).
    std::string twice = original;
    // Offset 2 is just past the opening brace and its line break, so the extra key comes first and
    // the real vault_id is the one reported as a duplicate.
    twice.insert(2, "\"vault_id\": \"x\",\n  ");
    spill(package_path("twice"), twice);
    auto dup = recover(package_path("twice"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().detail().rfind("recovery package: duplicate field `vault_id`", 0), 0u)
        << dup.error().detail();
}

TEST_F(RecoveryTest, ThePackageFileIsReadWithinItsLimit) {
    vault_with_package();
    const std::string original = slurp(package_path());
    const std::size_t limit = kMaxPackageBytes;
    struct Case {
        std::size_t size;
        bool parsed;
    } cases[] = {{limit, true}, {limit + 1, false}, {2 * limit, false}};
    for (const Case& c : cases) {
        // JSON allows blanks after the document, so size is the sole difference between the files.
        // The subtraction is unsigned and needs the original to be no larger than the smallest
        // size in the table.
        spill(package_path("padded"), original + std::string(c.size - original.size(), ' '));
        // Calls the reader directly: neither the vault nor a passphrase is needed to judge the
        // file's size.
        auto checked = read_package(package_path("padded"));
        EXPECT_EQ(bool(checked), c.parsed) << c.size;
        if (!checked) {
            EXPECT_EQ(checked.error().detail(), "recovery package too large") << c.size;
        }
    }

    // Only a regular file is read, a symlink is not followed, and a FIFO does not stall the read.
    std::filesystem::create_symlink(package_path(), package_path("link"));
    // No process writes to this FIFO, so an ordinary blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(package_path("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo", "absent"}) {
        auto refused = read_package(package_path(name));
        EXPECT_FALSE(refused) << name;
    }
    // A file that is not there is reported as Internal, apart from the BackupIntegrityFailed given
    // for a package whose content is wrong.
    EXPECT_EQ(read_package(package_path("absent")).error().code(), ErrorCode::Internal);
}

}  // namespace
}  // namespace qf::recovery
