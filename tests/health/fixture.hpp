// An open test vault with credentials as the health checks see them, a clock standing at a fixed
// time, and readers of the stored findings and audit events.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/clock.hpp"
#include "src/audit/audit.hpp"
#include "src/health/health.hpp"
#include "src/search/search.hpp"
#include "tests/records/test_vault.hpp"
#include "src/records/records.hpp"

namespace qf::testing {

// Rated 4 by the reference estimator with the context "Site".
inline const std::string kStrong = "xK7#pL2!qR9@wN4z";
inline constexpr std::int64_t kNow = 1'780'000'000;  // 2026-05-28T20:26:40Z

// Whole seconds before kNow, so a larger argument is an earlier time: ago(60) is
// 2026-05-28T20:25:40Z and ago(0) is the instant the fixture's clock stands at.
inline std::string ago(std::int64_t seconds) {
    return clock::format_rfc3339({kNow - seconds, 0});
}

// The defaults make a login with a strong password, a one-time password and an update one day
// before kNow, so a test sets just the members its case is about. An empty optional leaves that
// field or timestamp out of the record.
struct Login {
    std::string title = "Site";
    std::optional<std::string> password = kStrong;
    std::optional<std::string> username{};
    std::optional<std::string> url{};
    bool totp = true;
    std::string type = "login";
    std::string password_field = "password";
    std::string updated_at = ago(86'400);
    std::optional<std::string> trashed_at{};
    std::optional<std::string> archived_at{};
};

struct StoredFinding {
    std::string id, type, severity, summary, detected_at;
    std::vector<std::string> record_ids;
    std::optional<std::string> dismissed_at;
};

// Records reach the database through add and trash, which mark the search index stale; analyze and
// breach_check rebuild it before they call the health code. A test that changes records in another
// way leaves index_ready_ set and may analyse old titles and times.
class HealthVault : public TestVault {
  public:
    HealthVault() : use_(clock_) {}

    std::string add(const Login& login) {
        TestRecord r{login.title, {}, login.type};
        r.updated_at = login.updated_at;
        r.trashed_at = login.trashed_at;
        r.archived_at = login.archived_at;
        if (login.username) r.fields.push_back({"username", "User", *login.username});
        if (login.url) r.fields.push_back({"url", "Site", *login.url});
        if (login.password) r.fields.push_back({login.password_field, "Password", *login.password, true});
        if (login.totp) r.fields.push_back({"totp_secret", "OTP", "JBFHX9CSUMMI2IFV", true});
        std::string id = add_record(r);
        index_ready_ = false;
        return id;
    }

    void trash(const std::string& record_id) {
        exec("UPDATE records SET trashed_at = ?1 WHERE id = ?2", {ago(0), record_id});
        index_ready_ = false;
    }

    // The search index holds what the records hold (the analysis takes titles and times from it).
    health::HealthReport analyze() {
        refresh_index();
        auto report = health::analyze(v());
        EXPECT_TRUE(report) << (report ? "" : report.error().detail());
        // A failed analysis is recorded by the EXPECT above, and the empty report lets the test go
        // on to its other checks.
        return report ? *report : health::HealthReport{};
    }
    VaultResult<health::HealthReport> breach_check(const std::string& dir) {
        refresh_index();
        return health::breach_check_local(v(), dir);
    }

    // Dismissed findings are returned too, in rowid order, so tests can tell an older dismissed
    // row from its replacement by position.
    std::vector<StoredFinding> stored() {
        auto select = database::Statement::prepare(
            db(),
            "SELECT id, finding_type, severity, record_ids_enc, summary_enc, detected_at, dismissed_at "
            "FROM security_findings WHERE vault_id = ?1 ORDER BY rowid");
        select->bind_text(1, id());
        std::vector<StoredFinding> out;
        const Key32& k = key(vault::Domain::Audit);
        while (*select->step()) {
            StoredFinding f{select->text(0),    select->text(1), select->text(2), {}, select->text(5), {},
                            select->opt_text(6)};
            // The associated data has to match what the row was sealed with: the record ids are
            // tied to the vault and their column, the summary to the vault and this finding's id.
            // A wrong context makes the open fail.
            auto ids = aead::open_str(k, aad::context({{"vault", id()}, {"finding", "record_ids"}}),
                                      select->blob(3));
            auto summary = aead::open_str(k, aad::context({{"vault", id()}, {"finding_summary", f.id}}),
                                          select->blob(4));
            require(ids && summary, "stored finding opens");
            f.record_ids = nlohmann::json::parse(ids->view()).get<std::vector<std::string>>();
            f.summary = std::string(summary->view());
            out.push_back(std::move(f));
        }
        return out;
    }

    // The newest audit event: its type and its opened details.
    std::pair<std::string, std::optional<std::string>> last_event() {
        auto events = audit::list(db(), id(), &key(vault::Domain::Audit), 1, 0);
        require(events && !events->empty(), "audit event");
        return {events->front().eventType, events->front().detail};
    }

    clock::ManualClock clock_{{kNow, 0}};

  private:
    // Several adds in a row cost one rebuild, at the next analysis. The flag is set last, after
    // the new index is in place.
    void refresh_index() {
        if (index_ready_) return;
        auto index = records::build_index(db(), v().keys);
        require(index, "index build");
        v().index = std::move(*index);
        index_ready_ = true;
    }
    // Declared after clock_, so the clock exists before it is installed and is still there when
    // this member is destroyed.
    clock::ScopedClock use_;
    bool index_ready_ = false;
};

// The findings of a report by type.
inline std::map<std::string, HealthFinding> by_type(const HealthReport& report) {
    // A later finding of the same type replaces an earlier one, and the report's order is lost.
    std::map<std::string, HealthFinding> out;
    for (const HealthFinding& f : report.findings) out[f.findingType] = f;
    return out;
}

}  // namespace qf::testing
