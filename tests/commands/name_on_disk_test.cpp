// A stolen disk does not name a vault: a vault named by a random marker is backed up, restored into
// a copy, paired with a second device through a shared folder and synchronised, and locked; then
// no file under either device's data folder (the vaults, the registry, the backup, the sync and
// pairing folder, the temporary folder) holds the marker in UTF-8, UTF-16 or Base64, and no answer
// a locked vault gives names it. The registry holds for each vault its id, its folder and two times.
#include <gtest/gtest.h>

#include <sys/random.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/b64.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "Qz" and 20 random letters: found nowhere unless the program wrote it.
std::string random_marker() {
    unsigned char noise[20];
    EXPECT_EQ(::getrandom(noise, sizeof noise, 0), static_cast<ssize_t>(sizeof noise));
    std::string marker = "Qz";
    for (unsigned char c : noise) marker.push_back(static_cast<char>('a' + c % 26));
    return marker;
}

// Every form the marker's bytes could take in a file: UTF-8, UTF-16 of either order, and Base64 at
// each of the three offsets a text can start at (only the characters its own bytes decide).
std::vector<std::pair<std::string, std::string>> encodings(const std::string& marker) {
    std::string le, be;
    for (char c : marker) {
        le += c, le += '\0';
        be += '\0', be += c;
    }
    std::vector<std::pair<std::string, std::string>> out{{"utf-8", marker}, {"utf-16le", le}, {"utf-16be", be}};
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string text = b64::serialize(as_bytes(std::string(shift, '\0') + marker));
        const std::size_t first = (8 * shift + 5) / 6, end = 8 * (shift + marker.size()) / 6;
        out.emplace_back("base64+" + std::to_string(shift), text.substr(first, end - first));
    }
    return out;
}

// "<file>: <encoding>" for each file under `root` whose raw bytes hold one of the forms.
std::vector<std::string> files_naming(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& forms) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        for (const auto& [name, form] : forms)
            if (bytes.find(form) != std::string::npos) found.push_back(it->path().string() + ": " + name);
    }
    EXPECT_FALSE(ec) << root << ": " << ec.message();
    return found;
}

// The registry's keys as written, in order: the root's, then each entry's.
std::vector<std::vector<std::string>> registry_keys(const fs::path& data_dir) {
    std::ifstream in(data_dir / "vault-registry.json", std::ios::binary);
    const auto file = nlohmann::ordered_json::parse(in);
    std::vector<std::vector<std::string>> keys{{}};
    for (auto it = file.begin(); it != file.end(); ++it) keys[0].push_back(it.key());
    for (const auto& entry : file.at("vaults")) {
        keys.emplace_back();
        for (auto it = entry.begin(); it != entry.end(); ++it) keys.back().push_back(it.key());
    }
    return keys;
}

// The temporary folder of the whole process is one under the data folder while the test runs.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const fs::path& dir) {
        if (const char* was = std::getenv("TMPDIR")) saved_ = was;
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1); else ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> saved_;
};

class NameOnDisk : public CommandTest {
  protected:
    json joiner_ok(std::string_view name, const json& args = json::object()) {
        const Answer a = invoke_on(joiner_dispatcher, name, args.dump());
        EXPECT_TRUE(a.ok()) << name << " " << args.dump() << " -> " << a.reply.json;
        return a.ok() ? a.value() : json();
    }

    testing::TempDir joiner_data;
    AppState joiner{joiner_data.path()};
    Dispatcher joiner_dispatcher{joiner};
    ScopedTmpdir tmpdir{data.path() / "tmp"};
};

TEST_F(NameOnDisk, NoFileAndNoLockedAnswerNamesTheVault) {
    const std::string marker = random_marker();
    const fs::path shared = data.path() / "shared";  // the sync folder, which pairing also uses
    const fs::path archive = data.path() / "backups" / "vault.qfvbackup";
    fs::create_directories(archive.parent_path());

    const json created = ok("vault_create", {{"request", {{"displayName", marker}, {"passphrase", kPassphrase}}}});
    ASSERT_EQ(created.value("displayName", ""), marker);  // the open vault shows its name
    const std::string original = created.at("vaultPath");
    ok("record_create", {{"draft",
                          {{"recordType", "secure_note"}, {"title", "Bank"}, {"folderId", nullptr}, {"favourite", false},
                           {"fields", json::array()}, {"tagIds", json::array()}}}});
    ok("backup_create", {{"destPath", archive.string()}, {"backupPassphrase", "backup words apart"}});
    const json preview = ok("restore_preview", {{"path", archive.string()}, {"backupPassphrase", "backup words apart"}});
    EXPECT_EQ(ok("restore_to_new", {{"token", preview.at("token")}}).at("state"), "locked");

    ok("vault_select", {{"path", original}});
    ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}});
    ok("sync_configure_local", {{"target", shared.string()}});
    ok("sync_now");
    const std::string token = ok("pair_invite", {{"transferDir", shared.string()}}).at("token");
    joiner_ok("join_begin", {{"transferDir", shared.string()}, {"token", token}});
    const json requests = ok("pair_requests", {{"transferDir", shared.string()}});
    ASSERT_EQ(requests.size(), 1u);
    joiner_ok("join_words", {{"transferDir", shared.string()}});
    ok("pair_approve", {{"transferDir", shared.string()}, {"token", token}, {"deviceName", "Laptop"},
                        {"requestHash", requests[0].at("requestHash")}});
    EXPECT_EQ(joiner_ok("join_complete", {{"transferDir", shared.string()}, {"newPassphrase", "joiner passphrase"}})
                  .value("displayName", ""),
              marker);
    joiner_ok("sync_configure_local", {{"target", shared.string()}});
    joiner_ok("sync_now");
    ok("sync_now");

    const std::vector<std::string> four{"vaultId", "path", "createdAt", "lastOpenedAt"};
    const auto forms = encodings(marker);
    // The search finds what is there in the clear: the vault's id, in the registry and elsewhere.
    EXPECT_NE(files_naming(data.path(), encodings(created.at("vaultId"))), std::vector<std::string>{});
    // Open, with the databases' logs beside them, and then locked.
    for (const fs::path& root : {data.path(), joiner_data.path()}) {
        EXPECT_EQ(files_naming(root, forms), std::vector<std::string>{}) << root;
    }
    ok("vault_lock");
    joiner_ok("vault_lock");
    // Locked, neither device names the vault, whichever way the page asks.
    for (const char* name : {"vault_bootstrap", "vault_status"}) {
        EXPECT_EQ(ok(name).dump().find(marker), std::string::npos) << name;
        EXPECT_EQ(joiner_ok(name).dump().find(marker), std::string::npos) << name;
    }
    EXPECT_EQ(registry_keys(data.path()), (std::vector<std::vector<std::string>>{{"vaults"}, four, four}));
    EXPECT_EQ(registry_keys(joiner_data.path()), (std::vector<std::vector<std::string>>{{"vaults"}, four}));
    for (const fs::path& root : {data.path(), joiner_data.path()}) {
        EXPECT_EQ(files_naming(root, forms), std::vector<std::string>{}) << root;
    }
}

}  // namespace
}  // namespace qf::commands::test
