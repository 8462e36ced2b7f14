// The health analysis: each check at and past its threshold, grouping across records, the score,
// the stored findings and their dismissal.
#include <algorithm>
#include <set>

#include "tests/health/fixture.hpp"

namespace qf::testing {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Seconds in a day, the unit ago() takes. It counts back from the fixed start of the test clock,
// so a negative argument gives a later time: ago(-60) is one minute after the start.
constexpr std::int64_t kDay = 86'400;

TEST(HealthSiteHost, Labels) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://www.Example.com/login", "example"},
        {"  http://mail.example.com:8443/x  ", "example"},
        {"example.co.uk", "co"},  // the second-to-last label, as written
        {"localhost:8080", "localhost"},
        {"HTTPS://example.com", "https"},  // the scheme is removed only in lower case
        {"www.", std::nullopt},
        {".com", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, label] : cases) EXPECT_EQ(health::site_host(url), label) << url;
}

// One credential per case and whether it lands on the list of one record-level type.
struct CredentialCase {
    const char* name;
    Login login;
    // The finding type to look for. Other findings may appear as well and are ignored, such as
    // those about backup and recovery in a vault where neither is set up.
    const char* type;
    bool listed;
};

TEST(HealthAnalyze, CredentialChecksAtAndPastThresholds) {
    Login weak2;  // the reference estimator rates these 2 and 3 with the context "Site"
    weak2.password = "j4Gk29xq";
    // Two more characters than weak2 lift the estimate from 2 to 3, so the pair sits on either
    // side of the limit for weak passwords.
    Login strong3;
    strong3.password = "j4Gk29xqLp";
    Login concealed;
    concealed.password = "password";
    concealed.password_field = "concealed";
    Login trashed;
    trashed.password = "password";
    trashed.trashed_at = ago(kDay);
    Login archived;
    archived.password = "password";
    archived.archived_at = ago(kDay);
    Login api;
    api.password = "password";
    api.type = "api_credential";
    Login note;
    note.password = "password";
    note.type = "secure_note";
    // Only the update time varies; the rest stays at the defaults, so age alone decides whether
    // the login is listed as old.
    const auto updated = [](std::string at) {
        Login l;
        l.updated_at = std::move(at);
        return l;
    };
    Login same_user;
    same_user.username = "Alice.Smith";
    same_user.password = "alice.SMITH";
    Login user_only_inside;  // containing the user name is not enough
    user_only_inside.username = "alice";
    user_only_inside.password = kStrong + "alice";
    // The address gives the label "example", which occurs in the password as "Example": letter
    // case is ignored. The next login keeps the address and changes the password, so the match is
    // the only difference.
    Login site;
    site.url = "https://www.example.com/login";
    site.password = "Zq8!ExampleLm42vX";
    Login other_site;
    other_site.url = "https://www.example.com/login";
    other_site.password = kStrong;
    Login no_totp;
    no_totp.totp = false;
    // A second factor is only asked for where there is a password to back up, so a login with
    // neither gives no finding.
    Login no_password;
    no_password.password.reset();
    no_password.totp = false;

    // Age counts in whole days and must exceed 365. At 366 days the password is old; one hour less
    // is 365 full days and is not. Times in the future or not readable as a time count as not old.
    const CredentialCase cases[] = {
        {"score 2 is weak", weak2, "weak_password", true},
        {"score 3 is not weak", strong3, "weak_password", false},
        {"a concealed field is rated", concealed, "weak_password", true},
        {"trashed is not analysed", trashed, "weak_password", false},
        {"archived is analysed", archived, "weak_password", true},
        {"api credential is analysed", api, "weak_password", true},
        {"a note is not a credential", note, "weak_password", false},
        {"366 days is old", updated(ago(366 * kDay)), "old_password", true},
        {"365 days 23 hours is not old", updated(ago(366 * kDay - 3600)), "old_password", false},
        {"the future is not old", updated(ago(-400 * kDay)), "old_password", false},
        {"an unreadable time is not old", updated("last year"), "old_password", false},
        {"password equals user name in another case", same_user, "password_matches_context", true},
        {"password contains user name", user_only_inside, "password_matches_context", false},
        {"password contains the site label", site, "password_matches_context", true},
        {"password without the site label", other_site, "password_matches_context", false},
        {"no totp field", no_totp, "missing_totp", true},
        {"totp field", Login{}, "missing_totp", false},
        {"no password, no totp", no_password, "missing_totp", false},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        HealthVault vault;
        const std::string id = vault.add(c.login);
        const auto findings = by_type(vault.analyze());
        const auto found = findings.find(c.type);
        // ASSERT is needed here: past this line a listed case reads the entry that was found,
        // which would be invalid if there were none.
        ASSERT_EQ(found != findings.end(), c.listed);
        if (c.listed) {
            EXPECT_EQ(found->second.recordIds, std::vector<std::string>{id});
        }
    }
}

TEST(HealthAnalyze, VaultLevelChecksAtAndPastThresholds) {
    struct Case {
        const char* name;
        std::optional<std::string> last_backup;
        // 0 means no recovery package and brings a finding; 1 and 2 both count as configured.
        int recovery;
        int pending_devices, open_conflicts, resolved_conflicts;
        std::set<std::string> expected;  // with their summaries
    };
    // Backup age also counts in whole days, and more than 30 are needed: 31 days are overdue,
    // while 31 days less an hour are only 30 full days. A time that cannot be read brings no
    // finding, unlike a time that was never set.
    const Case cases[] = {
        {"nothing set up",
         std::nullopt,
         0,
         0,
         0,
         0,
         {"No encrypted backup in the last 30 days", "No recovery package configured"}},
        {"backup exactly 31 days ago",
         ago(31 * kDay),
         2,
         0,
         0,
         0,
         {"No encrypted backup in the last 30 days"}},
        {"backup 30 days 23 hours ago", ago(31 * kDay - 3600), 1, 0, 0, 1, {}},
        {"backup time unreadable", "soon", 1, 0, 0, 0, {}},
        {"devices and conflicts",
         ago(kDay),
         1,
         2,
         1,
         3,
         {"2 devices awaiting approval", "1 unresolved sync conflict"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HealthVault vault;
        vault.exec(
            "UPDATE vault_meta SET last_backup_at = ?1, recovery_enabled = " + std::to_string(c.recovery),
            {c.last_backup.value_or("")});
        // An absent time was written as empty text just before and becomes NULL here, the state of
        // a vault that has never been backed up.
        if (!c.last_backup) vault.exec("UPDATE vault_meta SET last_backup_at = NULL");
        // A trusted device is present in every case and must not be counted: the last case has
        // three devices, and its summary speaks of two.
        vault.exec(
            "INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, "
            "trust_state) "
            "VALUES ('trusted', ?1, x'00', x'00', ?2, 'trusted')",
            {vault.id(), ago(0)});
        for (int i = 0; i < c.pending_devices; ++i) {
            vault.exec(
                "INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, "
                "trust_state) VALUES (?1, ?2, x'00', x'00', ?3, 'pending')",
                {"pending-" + std::to_string(i), vault.id(), ago(0)});
        }
        // The first rows are the open ones: they pass an empty text, which NULLIF turns into a
        // NULL resolved_at. With 1 open and 3 resolved, c0 is open and c1 to c3 are not, so the
        // summary counts one.
        for (int i = 0; i < c.open_conflicts + c.resolved_conflicts; ++i) {
            vault.exec(
                "INSERT INTO conflicts (id, vault_id, object_type, object_id, local_version_enc, "
                "remote_version_enc, detected_at, resolved_at) VALUES (?1, ?2, 'record', 'r', x'00', x'00', "
                "?3, "
                "NULLIF(?4, ''))",
                {"c" + std::to_string(i), vault.id(), ago(0), i < c.open_conflicts ? "" : ago(0)});
        }
        const HealthReport report = vault.analyze();
        std::set<std::string> summaries;
        for (const HealthFinding& f : report.findings) {
            summaries.insert(f.summary);
            // These findings concern the vault itself, so they name no records.
            EXPECT_TRUE(f.recordIds.empty());
        }
        EXPECT_EQ(summaries, c.expected);
        EXPECT_EQ(report.totalLogins, 0u);
        EXPECT_EQ(report.score, 100);  // the vault as a whole does not lower the score
    }
}

// Four logins overlap in different ways. The first two agree in title, user name and site label
// once blanks and case are ignored, but differ in password: duplicates, not reuse. The first and
// third share the default password but not the title: reuse, not duplicates. The fourth only
// shares its title with the third and belongs to neither group.
TEST(HealthAnalyze, ReuseAndDuplicatesAcrossRecords) {
    HealthVault vault;
    Login a;
    a.title = "  Example Mail ";
    a.username = "Bob";
    a.url = "https://www.example.com/";
    Login b = a;
    b.title = "example mail";
    b.username = "bob";
    b.url = "http://mail.EXAMPLE.com:443/inbox";
    b.password = "another " + kStrong;
    Login c;  // same password as a, different entry
    c.title = "Bank";
    Login d = c;  // same title, different user: not a duplicate
    d.username = "carol";
    d.password = "third " + kStrong;
    const std::string ia = vault.add(a), ib = vault.add(b), ic = vault.add(c), id = vault.add(d);

    const HealthReport report = vault.analyze();
    const auto f = by_type(report);
    // Groups are counted, not records: two logins with one password make one group.
    EXPECT_EQ(report.reused, 1u);
    EXPECT_EQ(f.at("reused_password").summary, "2 records share a password");
    EXPECT_THAT(f.at("reused_password").recordIds, UnorderedElementsAre(ia, ic));
    EXPECT_EQ(report.duplicates, 1u);
    EXPECT_EQ(f.at("duplicate_record").summary, "2 duplicate records");
    EXPECT_THAT(f.at("duplicate_record").recordIds, UnorderedElementsAre(ia, ib));
    EXPECT_EQ(report.totalLogins, 4u);
    // One reused group costs 8 and one duplicate group 4, which leaves 88.
    EXPECT_EQ(report.score, 100 - 8 - 4);
    (void)id;
}

TEST(HealthAnalyze, ScoreFormula) {
    struct Case {
        int weak, reused_pairs, duplicate_pairs, old;
        int score;
    };
    // 100 - 8 x (weak + reused groups) - 4 x duplicate groups - 2 x old, never below 0.
    const Case cases[] = {{0, 0, 0, 0, 100}, {2, 1, 1, 1, 70}, {1, 0, 0, 3, 86}, {13, 0, 0, 0, 0}};
    // Row by row: {2, 1, 1, 1} gives 100 - 8 x 3 - 4 - 2 = 70, and {1, 0, 0, 3} gives 100 - 8 - 6
    // = 86. Thirteen weak passwords would give 100 - 104 = -4, which is held at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score);
        HealthVault vault;
        int n = 0;
        // The running number makes every strong password different, so no reuse arises beyond the
        // pairs made on purpose.
        const auto strong = [&] { return kStrong + std::to_string(n++); };
        for (int i = 0; i < c.weak; ++i) {
            Login l;
            l.title = "weak " + std::to_string(i);
            // Weak passwords and their titles are numbered too; equal ones would form a group and
            // lower the score a second time.
            l.password = "password" + std::to_string(i);
            vault.add(l);
        }
        // Reused pairs: two titles, one password; duplicate pairs: one title, two passwords.
        const auto pairs = [&](int count, const std::string& name, bool same_password) {
            for (int i = 0; i < count; ++i) {
                Login l;
                l.title = name + std::to_string(i);
                l.password = strong();
                vault.add(l);
                // The login is changed between the two calls to add, so the pair shares either the
                // password or the title, never both.
                if (same_password) l.title += " again";
                if (!same_password) l.password = strong();
                vault.add(l);
            }
        };
        pairs(c.reused_pairs, "reused ", true);
        pairs(c.duplicate_pairs, "duplicate ", false);
        for (int i = 0; i < c.old; ++i) {
            Login l;
            l.title = "old " + std::to_string(i);
            l.password = strong();
            l.updated_at = ago(400 * kDay);
            vault.add(l);
        }
        const HealthReport report = vault.analyze();
        // The counts are checked apart from the score, where two wrong counts could cancel out:
        // one weak password too many costs as much as two duplicate groups too few.
        EXPECT_EQ(report.weak, static_cast<std::uint32_t>(c.weak));
        EXPECT_EQ(report.reused, static_cast<std::uint32_t>(c.reused_pairs));
        EXPECT_EQ(report.duplicates, static_cast<std::uint32_t>(c.duplicate_pairs));
        EXPECT_EQ(report.old, static_cast<std::uint32_t>(c.old));
        EXPECT_EQ(report.score, c.score);
    }
}

TEST(HealthAnalyze, StoresSealedFindingsInReportOrderAndRecordsTheRun) {
    HealthVault vault;
    Login l;
    l.password = "password";
    l.totp = false;
    const std::string rid = vault.add(l);
    const HealthReport report = vault.analyze();

    std::vector<std::string> types;
    for (const HealthFinding& f : report.findings) {
        types.push_back(f.findingType);
        EXPECT_EQ(f.detectedAt, report.generatedAt);
        EXPECT_FALSE(f.dismissedAt);
    }
    // The login accounts for the first two findings and the vault, with neither backup nor
    // recovery set up, for the other two. Order matters in this comparison.
    EXPECT_EQ(types, (std::vector<std::string>{"weak_password", "missing_totp", "backup_overdue",
                                               "recovery_missing"}));
    EXPECT_EQ(report.generatedAt, ago(0));
    EXPECT_EQ(by_type(report).at("weak_password").severity, "high");
    EXPECT_EQ(by_type(report).at("weak_password").summary, "1 weak password");

    const auto rows = vault.stored();
    // Rows are compared by position below, so the sizes must agree first. The stored order has to
    // be the order of the report.
    ASSERT_EQ(rows.size(), report.findings.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HealthFinding& f = report.findings[i];
        EXPECT_EQ(rows[i].id, f.id);
        EXPECT_EQ(rows[i].type, f.findingType);
        EXPECT_EQ(rows[i].severity, f.severity);
        EXPECT_EQ(rows[i].summary, f.summary);
        EXPECT_EQ(rows[i].record_ids, f.recordIds);
        EXPECT_EQ(rows[i].detected_at, report.generatedAt);
    }
    EXPECT_EQ(rows[0].record_ids, std::vector<std::string>{rid});
    EXPECT_EQ(vault.last_event(),
              (std::pair<std::string, std::optional<std::string>>{"health_check", std::nullopt}));
}

TEST(HealthDismiss, DismissedRowsStayAndTheIssueComesBackUnderANewId) {
    HealthVault vault;
    Login l;
    l.password = "password";
    vault.add(l);
    const HealthReport first = vault.analyze();
    const std::string weak_id = by_type(first).at("weak_password").id;

    EXPECT_EQ(health::dismiss_finding(vault.v(), "no-such-finding").error().code(),
              ErrorCode::RecordNotFound);
    ASSERT_TRUE(health::dismiss_finding(vault.v(), weak_id));
    // Reads the stored rows anew on each call. A row that is gone and one that was never dismissed
    // both give nullopt, so a match with a time also shows that the row is still there.
    const auto dismissed_at = [&] {
        for (const StoredFinding& f : vault.stored())
            if (f.id == weak_id) return f.dismissed_at;
        return std::optional<std::string>{};
    };
    EXPECT_EQ(dismissed_at(), ago(0));
    vault.clock_.advance(60);
    ASSERT_TRUE(health::dismiss_finding(vault.v(), weak_id));  // again: the new time
    EXPECT_EQ(dismissed_at(), ago(-60));

    const HealthReport second = vault.analyze();
    const HealthFinding again = by_type(second).at("weak_password");
    EXPECT_NE(again.id, weak_id);
    std::vector<std::string> ids;
    for (const StoredFinding& f : vault.stored()) ids.push_back(f.id);
    // A new run replaces the earlier findings that were not dismissed and keeps the dismissed row
    // with its time. The weak password still exists, so it is reported again under a new id:
    // dismissing settles one finding, not the problem behind it.
    std::vector<std::string> expected{weak_id};  // the dismissed row, then this run's findings only
    for (const HealthFinding& f : second.findings) expected.push_back(f.id);
    EXPECT_THAT(ids, UnorderedElementsAreArray(expected));
    EXPECT_EQ(dismissed_at(), ago(-60));

    // Another vault's finding cannot be dismissed from this one.
    HealthVault other;
    // The answer is the same as for an id that does not exist.
    EXPECT_EQ(health::dismiss_finding(other.v(), again.id).error().code(), ErrorCode::RecordNotFound);
}

}  // namespace
}  // namespace qf::testing
