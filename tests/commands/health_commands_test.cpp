// The health commands through the dispatcher, over an open test vault with three logins.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/commands/dispatch_fixture.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/health/fixture.hpp"
#include "src/records/records.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// Runs the health analysis, the dismissal of findings and the local breach check against a real
// vault, and checks both the replies and the rows they leave in the database. The constructor
// fills the vault, builds its index and then moves it into the application state, so from then on
// the tests reach it through the dispatcher or the vault slot. Times come from the fixture's
// clock, which a test can advance to tell one dismissal from the next.
struct HealthCommands : ::testing::Test {
    testing::HealthVault hv;
    std::string weak_id;
    AppState state{hv.dir()};
    Dispatcher d{state};
    testing::TempDir datasets;

    HealthCommands() {
        // The one weak login: the analysis must report exactly this record, and the breach dataset
        // below lists the hash of its password.
        weak_id = hv.add({.title = "Old mail", .password = "password1"});
        hv.add({});
        hv.add({.title = "Bank", .password = "Vq9!mT3#rZ8&kW2@"});
        // The index is built after the last login is added, so that it covers all three, and
        // before the vault is moved out of the fixture.
        auto index = records::build_index(hv.db(), hv.v().keys);
        testing::require(index, "index build");
        hv.v().index = std::move(*index);
        state.vault.replace(own(std::move(hv.v())));
    }
    // A destructor's body runs before any member is destroyed, so the vault leaves the slot while
    // the dispatcher, the state and the fixture still exist.
    ~HealthCommands() override { state.vault.take(); }
    Answer run(std::string_view command, const json& args = json::object()) { return call(d, command, args); }
    // Reads the column straight from the table, since the reply to a dismissal is only null. A
    // failed step and a missing row both fail the expectation; a finding not yet dismissed gives
    // no value.
    std::optional<std::string> dismissed_at(const std::string& finding_id) {
        return state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            auto st = database::Statement::prepare(
                v->conn, "SELECT dismissed_at FROM security_findings WHERE id = ?1");
            st->bind_text(1, finding_id);
            EXPECT_TRUE(st->step().value_or(false));
            return st->opt_text(0);
        });
    }
};

TEST_F(HealthCommands, AnalyzeAndDismiss) {
    const Answer a = run("health_analyze");
    ASSERT_TRUE(a.ok()) << a.reply.json;
    const json report = a.value();
    EXPECT_EQ(report.at("generatedAt"), testing::ago(0));
    EXPECT_EQ(report.at("totalLogins"), 3);
    EXPECT_EQ(report.at("weak"), 1);
    EXPECT_EQ(report.at("breached"), 0);
    std::string weak_finding;
    for (const auto& f : report.at("findings")) {
        if (f.at("findingType") == "weak_password") {
            weak_finding = f.at("id");
            EXPECT_EQ(f.at("recordIds"), json::array({weak_id}));
            EXPECT_TRUE(f.at("dismissedAt").is_null());
        }
    }
    // The dismissals below need this id, so the test stops here if no weak finding was reported.
    ASSERT_FALSE(weak_finding.empty()) << report.dump();

    // Dismissing twice succeeds; the second time sets the new time.
    EXPECT_EQ(run("health_dismiss", {{"findingId", weak_finding}}).reply.json, "null");
    EXPECT_EQ(dismissed_at(weak_finding), testing::ago(0));
    // The offsets count back from the fixture's starting time, so after this step the current time
    // is ago(-60), and the second dismissal can be told from the first.
    hv.clock_.advance(60);
    EXPECT_EQ(run("health_dismiss", {{"findingId", weak_finding}}).reply.json, "null");
    EXPECT_EQ(dismissed_at(weak_finding), testing::ago(-60));
    EXPECT_EQ(run("health_dismiss", {{"findingId", "no-such-finding"}}).code(), "RECORD_NOT_FOUND");
    // The dismissed finding stays stored through the next analysis.
    ASSERT_TRUE(run("health_analyze").ok());
    EXPECT_EQ(dismissed_at(weak_finding), testing::ago(-60));
}

TEST_F(HealthCommands, BreachCheckAgainstALocalDataset) {
    const auto file = datasets.path() / "plain.txt";
    std::ofstream(file) << "x";
    // A path that doesn't exist and a path to a regular file must get the same refusal.
    for (const std::string& dir : {(datasets.path() / "missing").string(), file.string()}) {
        const Answer a = run("breach_check_local", {{"datasetDir", dir}});
        ASSERT_EQ(a.code(), "NOT_CONFIGURED") << dir;
        EXPECT_EQ(a.technical(), "breach dataset directory not found");
    }
    // An existing directory without range files is a valid dataset: the check succeeds and finds
    // nothing.
    const auto empty = datasets.path() / "empty";
    std::filesystem::create_directory(empty);
    const Answer none = run("breach_check_local", {{"datasetDir", empty.string()}});
    ASSERT_TRUE(none.ok()) << none.reply.json;
    EXPECT_EQ(none.value().at("breached"), 0);

    // SHA-1("password1") = E38AD214943DAAD1D64C102FAEC29DE4AFE9DA3D, in its range file.
    const auto listed = datasets.path() / "listed";
    std::filesystem::create_directory(listed);
    // The file is named after the first five hex digits of the hash, and each line holds the other
    // 35, a colon and a count. The match is on the second line, so the search must go past a first
    // line that differs.
    std::ofstream(listed / "E38AD.txt") << "0000000000000000000000000000000000A:3\r\n"
                                           "214943DAAD1D64C102FAEC29DE4AFE9DA3D:2413945\r\n";
    const Answer found = run("breach_check_local", {{"datasetDir", listed.string()}});
    ASSERT_TRUE(found.ok()) << found.reply.json;
    // This counts affected logins, not the 2413945 from the dataset.
    EXPECT_EQ(found.value().at("breached"), 1);
    // The match is stored as a finding of its own, kept past the analysis that follows.
    const auto stored = state.vault.with([](Owned<vault::UnlockedVault>& v) {
        auto st = database::Statement::prepare(
            v->conn, "SELECT COUNT(*) FROM security_findings WHERE finding_type = 'breached_password'");
        EXPECT_TRUE(st->step().value_or(false));
        return st->int64(0);
    });
    EXPECT_EQ(stored, 1);
    // The newest event comes first, so the analysis at index 0 ran after the breach check recorded
    // its own event.
    const json events = run("audit_list", {{"limit", 2}, {"offset", 0}}).value();
    EXPECT_EQ(events[0].at("eventType"), "health_check");
    EXPECT_EQ(events[1].at("eventType"), "breach_check_local");
}

}  // namespace
}  // namespace qf::commands::test
