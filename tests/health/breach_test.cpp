// The local breach check against range files written here from the SHA-1 of known passwords.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/health/fixture.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

// SHA-1 of "password" is 5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8, of "123456"
// 7C4A8D09CA3762AF61E59520943DC26494F8941B, of "shared-prefix-233752" (same range file as
// "password") 5BAA6637F5839CC91EABEAE0DFD86ED79F9D7BFB; kStrong's range file is never written.
const std::string k5BAA6 =
    "0018A45C4D1DEF81644B54AB7F969B88D65:1\r\n"
    "1e4C9b93F3f0682250b6cf8331b7ee68fd8:10434004\r\n"  // "password", mixed case, CRLF, count
    "1E4C9B93F3F0682250B6CF8331B7EE68FD:3\n"            // 34 digits: no match
    "637F5839CC91EABEAE0DFD86ED79F9D7BFB0:2\n"          // 36 digits: no match
    "637F5839CC91EABEAE0DFD86ED79F9D7BFB\n";            // "shared-prefix-233752", no count
const std::string k7C4A8 =
    "00000000000000000000000000000000000:5\n"
    "  d09ca3762af61e59520943dc26494f8941b  :37359195";  // "123456", lower case, spaces, no newline

class BreachCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dataset_);
        write("5BAA6.txt", k5BAA6);
        write("7C4A8.txt", k7C4A8);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dataset_ / name, std::ios::binary) << text;
    }
    std::string add(std::string password, std::optional<std::string> trashed = {}) {
        Login l;
        l.title = "Login " + std::to_string(++n_);
        l.password = std::move(password);
        l.trashed_at = std::move(trashed);
        return vault_.add(l);
    }
    std::vector<StoredFinding> breach_rows() {
        std::vector<StoredFinding> out;
        for (StoredFinding& f : vault_.stored())
            if (f.type == "breached_password") out.push_back(std::move(f));
        return out;
    }

    HealthVault vault_;
    fs::path dataset_ = vault_.dir() / "dataset";
    int n_ = 0;
};

TEST_F(BreachCheck, MatchesInCredentialOrderAndTheFindingOutlivesTheAnalysis) {
    const std::string a = add("123456");
    const std::string strong = add(kStrong);  // its range file does not exist
    const std::string b = add("password");
    const std::string c = add("shared-prefix-233752");
    const std::string d = add("password");  // the same breached password counts again
    add("password", ago(60));               // trashed: not counted

    auto report = vault_.breach_check(dataset_.string());
    ASSERT_TRUE(report) << report.error().detail();
    EXPECT_EQ(report->breached, 4u);
    // The stored finding is listed last and weighs on the score as a weak password does.
    ASSERT_FALSE(report->findings.empty());
    const HealthFinding& listed = report->findings.back();
    EXPECT_EQ(listed.findingType, "breached_password");
    EXPECT_EQ(listed.summary, "4 passwords found in the local breach dataset");
    EXPECT_EQ(listed.recordIds, (std::vector<std::string>{a, b, c, d}));
    EXPECT_EQ(report->score, 100 - 8 * (3 + 1 + 4));  // three weak, one reused group, four breached

    const auto rows = breach_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(listed.id, rows[0].id);
    EXPECT_EQ(rows[0].severity, "critical");
    EXPECT_EQ(rows[0].summary, "4 passwords found in the local breach dataset");
    EXPECT_EQ(rows[0].record_ids, (std::vector<std::string>{a, b, c, d}));
    EXPECT_EQ(rows[0].detected_at, ago(0));
    (void)strong;

    auto events = audit::list(vault_.db(), vault_.id(), &vault_.key(vault::Domain::Audit), 2, 0);
    ASSERT_TRUE(events);
    EXPECT_EQ((*events)[0].eventType, "health_check");
    EXPECT_EQ((*events)[1].eventType, "breach_check_local");
    EXPECT_EQ((*events)[1].detail, R"({"matches":4})");

    // A later analysis keeps it and lists it for the records that still have a password; a later
    // check with matches replaces it, and a dismissed one stays.
    vault_.trash(d);
    auto later = vault_.analyze();
    EXPECT_EQ(later.breached, 3u);
    EXPECT_EQ(later.findings.back().summary, "3 passwords found in the local breach dataset");
    EXPECT_EQ(later.findings.back().recordIds, (std::vector<std::string>{a, b, c}));
    ASSERT_EQ(breach_rows().size(), 1u);
    ASSERT_TRUE(health::dismiss_finding(vault_.v(), rows[0].id));
    ASSERT_TRUE(vault_.breach_check(dataset_.string()));
    ASSERT_TRUE(vault_.breach_check(dataset_.string()));
    const auto after = breach_rows();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, rows[0].id);
    EXPECT_TRUE(after[0].dismissed_at);
    EXPECT_FALSE(after[1].dismissed_at);

    // A dismissed finding is no longer listed; a check without matches clears the open one.
    ASSERT_TRUE(health::dismiss_finding(vault_.v(), after[1].id));
    EXPECT_EQ(vault_.analyze().breached, 0u);
    ASSERT_TRUE(vault_.breach_check(dataset_.string()));
    const fs::path empty = vault_.dir() / "empty";
    fs::create_directory(empty);
    auto cleared = vault_.breach_check(empty.string());
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->breached, 0u);
    for (const HealthFinding& f : cleared->findings) EXPECT_NE(f.findingType, "breached_password");
    EXPECT_EQ(breach_rows().size(), 2u);  // the two dismissed ones
}

TEST_F(BreachCheck, EmptyDatasetMatchesNothing) {
    add("password");
    const fs::path empty = vault_.dir() / "empty";
    fs::create_directory(empty);
    auto report = vault_.breach_check(empty.string());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->breached, 0u);
    EXPECT_TRUE(breach_rows().empty());
    auto events = audit::list(vault_.db(), vault_.id(), &vault_.key(vault::Domain::Audit), 2, 0);
    EXPECT_EQ((*events)[1].detail, R"({"matches":0})");
}

TEST_F(BreachCheck, DatasetDirectoryMustExist) {
    add("password");
    for (const std::string& dir : {(vault_.dir() / "missing").string(), (dataset_ / "5BAA6.txt").string(),
                                   std::string(), std::string("a\0b", 3)}) {
        auto report = vault_.breach_check(dir);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), ErrorCode::NotConfigured);
        EXPECT_EQ(report.error().detail(), "breach dataset directory not found");
    }
    EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM audit_events"), 0);
}

// A range file that exists but cannot be read fails the check before anything is written.
TEST_F(BreachCheck, UnreadableRangeFileIsAnError) {
    add("password");
    const fs::path file = dataset_ / "5BAA6.txt";
    const std::function<void()> damage[] = {
        [&] { fs::create_directory(file); },                                       // not a regular file
        [&] { fs::create_symlink(dataset_ / "7C4A8.txt", file); },                 // a symlink
        [&] { write("5BAA6.txt", "1E4C9B93F3F0682250B6CF8331B7EE68FD8\n\xff"); },  // not UTF-8
        [&] { write("5BAA6.txt", std::string(health::max_range_file_bytes + 1, '0')); },  // over the cap
    };
    for (std::size_t i = 0; i < std::size(damage); ++i) {
        SCOPED_TRACE(i);
        fs::remove_all(file);
        damage[i]();
        auto report = vault_.breach_check(dataset_.string());
        ASSERT_FALSE(report);
        EXPECT_NE(report.error().code(), ErrorCode::NotConfigured);
        EXPECT_TRUE(vault_.stored().empty());
        EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM audit_events"), 0);
    }
}

// Passwords that share a range file read it once between them; files of other prefixes are not
// opened at all.
TEST_F(BreachCheck, EachRangeFileIsReadOnce) {
    add("password");
    add("shared-prefix-233752");
    add("password");
    add("123456");
    write("00000.txt", "");
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dataset_.c_str(), IN_OPEN), 0);

    auto report = vault_.breach_check(dataset_.string());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->breached, 4u);

    std::map<std::string, int> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) ++opened[event->name];
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(opened, (std::map<std::string, int>{{"5BAA6.txt", 1}, {"7C4A8.txt", 1}}));
}

}  // namespace
}  // namespace qf::testing
