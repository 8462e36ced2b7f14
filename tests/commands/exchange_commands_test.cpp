// The import and export commands through the dispatcher: sessions by token (consumed once,
// bounded), folder and vault at the commit, and the export's re-authentication gate and formats.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

struct ExchangeCommands : CommandTest {
    std::string file(const std::string& name, const std::string& text) {
        const auto p = data.path() / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string preview(const std::string& path, const std::string& format = "chrome_csv") {
        return ok("import_preview", {{"format", format}, {"path", path}}).value("token", "");
    }
    void set_window(std::int64_t until, bool reauth_for_export) {
        state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            v->reauth_until = until;
            auto s = vault::load_settings(v->conn, v->vault_id);
            s->reauthForExport = reauth_for_export;
            ASSERT_TRUE(vault::save_settings(v->conn, v->vault_id, *s));
        });
    }
};

TEST_F(ExchangeCommands, PreviewAndCommit) {
    open_cheap_vault();
    const std::string csv = file("in.csv", "name,username,password\nMail,ann,pw\nShop,,x\n");
    const json p = ok("import_preview", {{"format", "chrome_csv"}, {"path", csv}});
    EXPECT_EQ(p.at("format"), "chrome_csv");
    ASSERT_EQ(p.at("rows").size(), 2u);
    EXPECT_EQ(p.at("rows")[0], json::parse(R"({"index":0,"recordType":"login","title":"Mail","username":"ann",)"
                                           R"("url":null,"hasPassword":true,"hasTotp":false,"duplicateOf":null})"));
    EXPECT_EQ(p.at("warnings"), json::array());
    EXPECT_EQ(ok("import_commit", {{"token", p.at("token")}, {"dedupeAction", "skip"}}),
              json::parse(R"({"imported":2,"skipped":0,"replaced":0,"failed":0,"warnings":[]})"));
    // The token served its one commit.
    const Answer again = call("import_commit", {{"token", p.at("token")}, {"dedupeAction", "skip"}});
    EXPECT_EQ(again.code(), "INVALID_INPUT");
    EXPECT_EQ(again.technical(), "import session expired");

    // The same file again: Mail is a duplicate now.
    const json second = ok("import_preview", {{"format", "generic_csv"}, {"path", csv}});
    EXPECT_TRUE(second.at("rows")[0].at("duplicateOf").is_string());
    EXPECT_TRUE(second.at("rows")[1].at("duplicateOf").is_string());
    EXPECT_EQ(ok("import_commit", {{"token", second.at("token")}, {"dedupeAction", "skip"}}).at("skipped"), 2);
}

TEST_F(ExchangeCommands, CommitRefusals) {
    open_cheap_vault();
    const std::string csv = file("in.csv", "name,password\nA,p\n");
    struct Case {
        const char* name;
        json args;  // token filled in
        bool lock_first;
        std::string code, technical;
    };
    const std::vector<Case> cases = {
        {"capitalised action", {{"dedupeAction", "Skip"}}, false, "INVALID_INPUT", "unknown dedupe action: Skip"},
        {"empty action", {{"dedupeAction", ""}}, false, "INVALID_INPUT", "unknown dedupe action: "},
        // The lock forgot the preview, with the rows it read.
        {"locked vault", {{"dedupeAction", "skip"}}, true, "INVALID_INPUT", "import session expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!is_open()) open_cheap_vault(c.name);
        json args = c.args;
        args["token"] = preview(csv);
        if (c.lock_first) ok("vault_lock");
        const Answer a = call("import_commit", args);
        EXPECT_EQ(a.code(), c.code);
        if (!c.technical.empty()) {
            EXPECT_EQ(a.technical(), c.technical);
        }
        // Whatever the outcome, the session is gone.
        args["dedupeAction"] = "skip";
        EXPECT_EQ(call("import_commit", args).technical(), "import session expired");
    }
    // A preview that fails stores no session.
    open_cheap_vault("again");
    EXPECT_EQ(call("import_preview", {{"format", "keepass_xml"}, {"path", csv}}).code(), "IMPORT_FORMAT_UNSUPPORTED");
    EXPECT_EQ(state.import_sessions.with([](auto& m) { return m.size(); }), 0u);
}

TEST_F(ExchangeCommands, FolderOfTheCommit) {
    open_cheap_vault();
    const std::string folder = ok("folder_create", {{"name", "Imported"}, {"parentId", nullptr}}).at("id");
    const std::string csv = file("in.csv", "name,password\nA,p\n");
    struct Case {
        const char* name;
        json folder;
        bool missing;
        std::int64_t without_folder, in_folder;  // records afterwards
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, true, 1, 0},
        {"null", nullptr, false, 2, 0},
        {"empty", "", false, 3, 0},
        {"a folder", folder, false, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json args = {{"token", preview(csv)}, {"dedupeAction", "import"}};
        if (!c.missing) args["folderId"] = c.folder;
        ASSERT_EQ(ok("import_commit", args).at("imported"), 1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM records WHERE folder_id IS NULL"), c.without_folder);
        EXPECT_EQ(number("SELECT COUNT(*) FROM records WHERE folder_id IS NOT NULL"), c.in_folder);
    }
}

TEST_F(ExchangeCommands, AtMostTwoSessionsAreKept) {
    open_cheap_vault();
    const std::string csv = file("in.csv", "name,password\nA,p\n");
    const std::string first = preview(csv), second = preview(csv), third = preview(csv);
    EXPECT_EQ(state.import_sessions.with([](auto& m) { return m.size(); }), 2u);
    EXPECT_EQ(call("import_commit", {{"token", first}, {"dedupeAction", "skip"}}).technical(), "import session expired");
    EXPECT_EQ(ok("import_commit", {{"token", second}, {"dedupeAction", "skip"}}).at("imported"), 1);
    // Both were previewed before anything was written: neither row is a duplicate.
    EXPECT_EQ(ok("import_commit", {{"token", third}, {"dedupeAction", "skip"}}).at("imported"), 1);
}

// A preview ends with the vault it was made in: the rows it read are not kept past a lock, so
// the vault opened next finds no session and nothing of them is written.
TEST_F(ExchangeCommands, APreviewEndsWithTheVaultItWasMadeIn) {
    open_cheap_vault("first");
    ok("record_create", {{"draft", {{"recordType", "login"}, {"title", "Mail"}, {"folderId", nullptr},
                                    {"favourite", false},
                                    {"fields", {{{"fieldType", "username"}, {"label", "User"}, {"value", "ann"},
                                                 {"isSensitive", false}, {"sortOrder", 0}}}},
                                    {"tagIds", json::array()}}}});
    const std::string csv = file("in.csv", "name,username\nMail,ann\n");
    const json p = ok("import_preview", {{"format", "generic_csv"}, {"path", csv}});
    ASSERT_TRUE(p.at("rows")[0].at("duplicateOf").is_string());
    ok("vault_lock");
    open_cheap_vault("second");
    EXPECT_EQ(call("import_commit", {{"token", p.at("token")}, {"dedupeAction", "replace"}}).technical(),
              "import session expired");
    EXPECT_EQ(number("SELECT COUNT(*) FROM records"), 0);
    // Opening another vault over the open one forgets it too.
    const json q = ok("import_preview", {{"format", "generic_csv"}, {"path", csv}});
    open_cheap_vault("third");
    EXPECT_EQ(call("import_commit", {{"token", q.at("token")}, {"dedupeAction", "skip"}}).technical(),
              "import session expired");
    EXPECT_EQ(number("SELECT COUNT(*) FROM records"), 0);

    // A lock that lands while a preview is being stored, once the preview has let the vault go,
    // forgets the sessions before this one is in; so does a commit that took its session just
    // before another vault was opened over this one. Either way the session meets another vault,
    // which writes nothing of it.
    const json r = ok("import_preview", {{"format", "generic_csv"}, {"path", csv}});
    auto raced = state.import_sessions.take();
    ok("vault_lock");
    state.import_sessions.with([&](auto& sessions) { sessions = std::move(raced); });
    open_cheap_vault("fourth");
    const Answer late = call("import_commit", {{"token", r.at("token")}, {"dedupeAction", "skip"}});
    ASSERT_EQ(late.code(), "INVALID_INPUT");
    EXPECT_EQ(late.technical(), "import session expired");
    EXPECT_EQ(number("SELECT COUNT(*) FROM records"), 0);
}

TEST_F(ExchangeCommands, ExportGateAndFormats) {
    open_cheap_vault();
    const std::string dest = (data.path() / "out").string();
    const std::int64_t now = AppState::now();
    struct Case {
        const char* name;
        std::int64_t window_end;  // relative to now
        bool reauth_for_export;
        json args;
        std::string code;  // empty: a bare number
    };
    const std::vector<Case> cases = {
        {"open window", 300, true, {{"format", "json"}}, ""},
        {"open window, markdown", 300, true, {{"format", "markdown"}}, ""},
        {"closed, setting off, no flag", -1, false, {{"format", "csv"}}, ""},
        {"closed, setting off, flag null", -1, false, {{"format", "csv"}, {"includeHighRisk", nullptr}}, ""},
        {"closed, setting off, flag set", -1, false, {{"format", "csv"}, {"includeHighRisk", true}}, "REAUTH_REQUIRED"},
        {"closed, setting on", -1, true, {{"format", "json"}}, "REAUTH_REQUIRED"},
        {"unknown format, closed", -1, true, {{"format", "CSV"}}, "REAUTH_REQUIRED"},
        {"unknown format, open", 10, true, {{"format", "CSV"}}, "INVALID_INPUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_window(now + c.window_end, c.reauth_for_export);
        std::filesystem::remove(dest);
        json args = c.args;
        args["destPath"] = dest;
        const Answer a = call("export_plaintext", args);
        if (c.code.empty()) {
            ASSERT_TRUE(a.ok()) << a.reply.json;
            EXPECT_EQ(a.reply.json, "0");
            EXPECT_TRUE(std::filesystem::exists(dest));
        } else {
            EXPECT_EQ(a.code(), c.code);
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
    }
    set_window(now + 10, true);
    EXPECT_EQ(call("export_plaintext", {{"format", "CSV"}, {"destPath", dest}}).technical(), "unknown export format CSV");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace qf::commands::test
