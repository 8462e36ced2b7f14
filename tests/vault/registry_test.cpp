#include "src/vault/registry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "tests/base/fs_fixtures.hpp"

namespace qf {
// Entries compare field by field (the view type itself declares no comparison).
bool operator==(const KnownVault& a, const KnownVault& b) {
    return a.vaultId == b.vaultId && a.path == b.path && a.createdAt == b.createdAt && a.lastOpenedAt == b.lastOpenedAt;
}
}  // namespace qf

namespace qf::vault::registry {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(files::write_whole_text(p, text)); }

std::vector<fs::path> damaged_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("vault-registry.json.damaged-", 0) == 0) out.push_back(e.path());
    }
    return out;
}

class Registry : public ::testing::Test {
protected:
    fs::path app() const { return tmp_ / "app" / "data"; }
    fs::path file() const { return app() / "vault-registry.json"; }

    testing::TempDir tmp_;
    clock::ManualClock clock_{{1'767'225'600, 0}};  // 2026-01-01T00:00:00Z
    clock::ScopedClock use_{clock_};
};

TEST_F(Registry, FirstUpsertCreatesAPrivateRegistry) {
    EXPECT_TRUE(list(app()).value().empty());
    ASSERT_TRUE(upsert(app(), "v-1", "/home/u/vaults/one"));

    EXPECT_EQ(slurp(file()),
              "{\n"
              "  \"vaults\": [\n"
              "    {\n"
              "      \"vaultId\": \"v-1\",\n"
              "      \"path\": \"/home/u/vaults/one\",\n"
              "      \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
              "      \"lastOpenedAt\": \"2026-01-01T00:00:00Z\"\n"
              "    }\n"
              "  ]\n"
              "}");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(app().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An entry is one vault in one folder: a copy of a vault (same id) in another folder is a vault
// of its own, and recording either leaves the other where it is.
TEST_F(Registry, UpsertUpdatesInPlaceAndAppendsInOrder) {
    ASSERT_TRUE(upsert(app(), "v-1", "/old"));
    clock_.advance(60);
    ASSERT_TRUE(upsert(app(), "v-2", "/two"));
    clock_.advance(0, 250'000'000);
    ASSERT_TRUE(upsert(app(), "v-1", "/copy"));
    clock_.advance(1);
    ASSERT_TRUE(upsert(app(), "v-1", "/old"));

    EXPECT_EQ(list(app()).value(),
              (std::vector<KnownVault>{
                  {"v-1", "/old", "2026-01-01T00:00:00Z", "2026-01-01T00:01:01.25Z"},
                  {"v-2", "/two", "2026-01-01T00:01:00Z", "2026-01-01T00:01:00Z"},
                  {"v-1", "/copy", "2026-01-01T00:01:00.25Z", "2026-01-01T00:01:00.25Z"},
              }));
}

TEST_F(Registry, AnEarlierRegistryKeepsItsEntriesWhenACopyIsRecorded) {
    // A registry as earlier versions wrote it: the same layout, one entry per vault id.
    ASSERT_TRUE(files::create_private_dirs(app()));
    put(file(), "{\n  \"vaults\": [\n    {\n      \"vaultId\": \"v-1\",\n      \"path\": \"/home/u/vaults/one\",\n"
                "      \"createdAt\": \"2025-06-01T10:00:00Z\",\n      \"lastOpenedAt\": null\n    }\n  ]\n}");
    ASSERT_TRUE(upsert(app(), "v-1", "/home/u/vaults/restored-1a2b3c4d"));
    EXPECT_EQ(list(app()).value(),
              (std::vector<KnownVault>{
                  {"v-1", "/home/u/vaults/one", "2025-06-01T10:00:00Z", std::nullopt},
                  {"v-1", "/home/u/vaults/restored-1a2b3c4d", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
              }));
}

TEST_F(Registry, ReadsLenientlyAndRewritesCleanly) {
    ASSERT_TRUE(files::create_private_dirs(app()));
    put(file(), R"({"theme": 1, "vaults": [
        {"vaultId": "a", "path": "/a", "createdAt": "t1", "extra": [1, 2]},
        {"vaultId": "b", "path": "/b", "createdAt": "t2", "lastOpenedAt": null},
        ["c", "/c", "t3", "t4"]]})");
    EXPECT_EQ(list(app()).value(), (std::vector<KnownVault>{{"a", "/a", "t1", std::nullopt},
                                                            {"b", "/b", "t2", std::nullopt},
                                                            {"c", "/c", "t3", "t4"}}));
    ASSERT_TRUE(upsert(app(), "b", "/b"));
    const std::string text = slurp(file());
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    const auto entries = list(app()).value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].lastOpenedAt, std::nullopt);
    EXPECT_EQ(entries[1].lastOpenedAt, "2026-01-01T00:00:00Z");
}

// A registry written by the version that kept each vault's name beside it loses the names at its
// next write, whether that is an upsert or the rewrite at start; the names never reach the list.
TEST_F(Registry, NamesKeptByAnEarlierVersionLeaveAtTheNextWrite) {
    const std::string earlier =
        R"({"vaults": [{"vaultId": "v-1", "path": "/a", "createdAt": "t1", "lastOpenedAt": "t2", "displayName": "Tax 2026"},)"
        R"( {"vaultId": "v-2", "path": "/b", "createdAt": "t3", "lastOpenedAt": null, "displayName": "Work"}]})";
    const std::string cleaned =
        "{\n  \"vaults\": [\n    {\n      \"vaultId\": \"v-1\",\n      \"path\": \"/a\",\n"
        "      \"createdAt\": \"t1\",\n      \"lastOpenedAt\": \"t2\"\n    },\n    {\n      \"vaultId\": \"v-2\",\n"
        "      \"path\": \"/b\",\n      \"createdAt\": \"t3\",\n      \"lastOpenedAt\": null\n    }\n  ]\n}";
    const std::vector<KnownVault> both{{"v-1", "/a", "t1", "t2"}, {"v-2", "/b", "t3", std::nullopt}};

    EXPECT_TRUE(rewrite(app()));  // nothing there: nothing written
    EXPECT_FALSE(fs::exists(app()));

    ASSERT_TRUE(files::create_private_dirs(app()));
    put(file(), earlier);
    EXPECT_EQ(list(app()).value(), both);
    ASSERT_TRUE(rewrite(app()));
    EXPECT_EQ(slurp(file()), cleaned);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    put(file(), earlier);
    ASSERT_TRUE(upsert(app(), "v-2", "/b"));
    const std::string text = slurp(file());
    EXPECT_EQ(text.find("displayName"), std::string::npos);
    EXPECT_EQ(text.find("Tax 2026"), std::string::npos);
    EXPECT_EQ(text.find("Work"), std::string::npos);

    // One that cannot be read is left for the next upsert to set aside.
    put(file(), "plain text");
    EXPECT_TRUE(rewrite(app()));
    EXPECT_EQ(slurp(file()), "plain text");
}

// The rewrite at start writes only a registry that is not yet in its present form: a clean one
// keeps its file (a rewrite would rename a new one into place).
TEST_F(Registry, RewriteLeavesACleanRegistryInPlace) {
    ASSERT_TRUE(upsert(app(), "v-1", "/a"));
    const std::string before = slurp(file());
    struct stat first {};
    ASSERT_EQ(::stat(file().c_str(), &first), 0);
    ASSERT_TRUE(rewrite(app()));
    struct stat second {};
    ASSERT_EQ(::stat(file().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(Registry, DamagedRegistryFailsToListButIsKeptAsideByUpsert) {
    ASSERT_TRUE(files::create_private_dirs(app()));
    struct Case {
        std::string text;
        ErrorCode code;
        const char* detail_prefix;
    };
    const Case cases[] = {
        {R"({"vaults": 5})", ErrorCode::VaultCorrupt, "vault registry parse: invalid type: integer `5`"},
        {"plain text", ErrorCode::VaultCorrupt, "vault registry parse: expected value at line 1 column 1"},
        {R"({"vaults": [{"vaultId": "a", "path": "/a"}]})", ErrorCode::VaultCorrupt,
         "vault registry parse: missing field `createdAt`"},
        {R"({"vaults": [], "vaults": []})", ErrorCode::VaultCorrupt, "vault registry parse: duplicate field `vaults`"},
        {"{\"vaults\": [], \"x\": \"\xff\"}", ErrorCode::Internal, "io: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        put(file(), c.text);
        auto listed = list(app());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().code(), c.code);
        EXPECT_EQ(listed.error().detail().rfind(c.detail_prefix, 0), 0u) << listed.error().detail();

        ASSERT_TRUE(upsert(app(), "v-9", "/nine"));
        EXPECT_EQ(list(app()).value().size(), 1u);
        // The unreadable content is set aside untouched, not lost.
        const auto copies = damaged_copies(app());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(slurp(copies[0]), c.text);
        fs::remove(copies[0]);
    }
}

// The file is laid out as nlohmann/json's dump(2) with invalid UTF-8 replaced has always laid it
// out, escapes and replacement characters included.
TEST_F(Registry, WrittenTextMatchesTheReferenceLayout) {
    const std::vector<std::string> paths = {
        "/plain",
        "/quote\"back\\slash/tab\tnl\ncr\rff\fbs\b/ctl\x01\x1f\x7f",
        "/utf8/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x94\x91",
        "/bad/\xff\xfe/\xc3/\xe2\x82/\xe0\x80\x80/\xed\xa0\x80/\xf4\x90\x80\x80/\xc0\xaf/\x80x",
        "/end/\xf0\x9f\x94",
    };
    nlohmann::ordered_json vaults = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string id = "v-" + std::to_string(i);
        ASSERT_TRUE(upsert(app(), id, paths[i]));
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["vaultId"] = id;
        item["path"] = paths[i];
        item["createdAt"] = "2026-01-01T00:00:00Z";
        item["lastOpenedAt"] = "2026-01-01T00:00:00Z";
        vaults.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["vaults"] = std::move(vaults);
    EXPECT_EQ(slurp(file()), root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST_F(Registry, FailedWriteLeavesTheRegistryWhole) {
    ASSERT_TRUE(upsert(app(), "v-1", "/one"));
    ASSERT_TRUE(upsert(app(), "v-2", "/two"));
    const std::string before = slurp(file());
    {
        testing::FileSizeLimit full(before.size() + 10);  // the next, longer registry does not fit
        auto r = upsert(app(), "v-3", "/three/with/a/longer/path");
        ASSERT_FALSE(r);
    }
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(list(app()).value().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(app()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qf::vault::registry
