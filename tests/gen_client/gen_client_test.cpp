// The interface's client generated from the command table: the committed files are those the
// table gives today, the check finds every kind of stale file, and the generated text carries the
// table's keys, types and optional markers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contracts/contract.hpp"
#include "src/commands/commands.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tools/gen_client/generate.hpp"

namespace qf::gen_client {
namespace {

namespace fs = std::filesystem;

// Generated once, on the first call, and shared by all tests here, which only read it. The static
// also keeps the references returned by text_of valid.
const std::vector<File>& generated() {
    static const auto files = generate(commands::command_table());
    return files;
}

// An unknown name fails the test but does not stop it: the caller gets an empty text. That text is
// static because a reference to it is returned.
const std::string& text_of(std::string_view name) {
    for (const auto& f : generated()) {
        if (f.name == name) return f.text;
    }
    static const std::string none;
    ADD_FAILURE() << "no generated file " << name;
    return none;
}

// The directory is named after the process and the running test, so parallel test processes do not
// meet. Two objects alive at once in one test would share a directory, and outside a running test
// there is no test info to take the name from.
class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("qf-gen-client-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a crashed run with the same process id may have left; a leftover file would
        // otherwise be reported as stale.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(GeneratedClient, CommittedFilesMatchTheCommandTable) {
    // Compares with the files in the source tree, so a change to the command table fails here
    // until the client is generated again.
    const auto stale = stale_files(fs::path(QF_SOURCE_DIR) / "ui/src/client/generated", generated());
    EXPECT_TRUE(stale.empty()) << "out of date: " << ::testing::PrintToString(stale)
                               << "; regenerate with quillfern-gen-client --out ui/src/client/generated";
}

// Each case writes a complete set of files, spoils it in one way and expects exactly the spoiled
// names. The first case spoils nothing and shows that freshly written files are not reported.
TEST(GeneratedClient, CheckNamesEveryStaleFile) {
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& dir);
        std::vector<std::string> stale;
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, {}},
        {"one byte changed",
         [](const fs::path& dir) {
             // Opening for both reading and writing keeps the contents, where writing alone would
             // empty the file. One byte is then replaced, so the size stays the same and only a
             // comparison of contents can notice it.
             std::fstream f(dir / "schemas.ts", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-3, std::ios::end);
             f.put('#');
         },
         {"schemas.ts"}},
        {"a line appended",
         [](const fs::path& dir) { std::ofstream(dir / "commands.ts", std::ios::app) << "\n"; },
         {"commands.ts"}},
        {"a file missing", [](const fs::path& dir) { fs::remove(dir / "commands.ts"); }, {"commands.ts"}},
        {"a file left over",
         [](const fs::path& dir) { std::ofstream(dir / "old.ts") << "export {};\n"; },
         {"old.ts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each round, so the damage of one case does not reach the next.
        TempDir dir;
        std::string error;
        ASSERT_TRUE(write_files(dir.path(), generated(), error)) << error;
        c.spoil(dir.path());
        EXPECT_EQ(stale_files(dir.path(), generated()), c.stale);
    }
}

TEST(GeneratedClient, CarriesKeysTypesAndOptionalMarkers) {
    struct Case {
        const char* file;
        const char* line;
    };
    // The texts include indentation and line ends, so a changed type, a lost optional marker or a
    // key in another place breaks the match. Arguments mark an optional key with both "?" and
    // "null", so it may be left out or sent as null; results use opt or nullable instead.
    const Case cases[] = {
        // Arguments: keys in order, optional ones may be left out, secrets are texts.
        {"commands.ts", "  record_update: { recordId: string; draft: RecordDraft };\n"},
        {"commands.ts", "  folder_create: { name: string; parentId?: string | null };\n"},
        {"commands.ts",
         "  export_plaintext: { format: string; destPath: string; includeHighRisk?: boolean | null };\n"},
        {"commands.ts",
         "  settings_set: { settings: VaultSettings; lockTimeoutSeconds: number; clipboardClearSeconds: "
         "number };\n"},
        {"commands.ts", "  vault_status: Record<string, never>;\n"},
        {"commands.ts", "  records_list: { filter: ListFilter; window?: ListWindow | null };\n"},
        {"commands.ts", "  id?: string | null;\n"},
        {"commands.ts", "/** Keys it does not know are skipped. */\nexport interface PasswordOptions {\n"},
        {"commands.ts", "/** Keys it does not know are refused. */\nexport interface RecordDraft {\n"},
        // Results: widths, optional values, string sets, tuples and documents answered as stored.
        {"schemas.ts", "const u8 = z.number().int().min(0).max(255);\n"},
        {"schemas.ts", "  state: z.enum(['none', 'locked', 'unlocked']),\n"},
        {"schemas.ts", "  score: u8,\n  guessesLog10: f64,\n"},
        {"schemas.ts", "  vault_bootstrap: z.tuple([z.array(KnownVault), VaultStatus]),\n"},
        {"schemas.ts", "  attachment_preview: z.tuple([str, str.nullable()]),\n"},
        {"schemas.ts", "  records_list: z.union([z.array(RecordSummary), RecordWindow]),\n"},
        {"schemas.ts", "  items: z.array(RecordSummary),\n  anchorIndex: opt(u32),\n"},
        {"schemas.ts", "  rotation_status: opt(RotationStatus),\n"},
        {"schemas.ts", "  settings_get: VaultSettings,\n"},
        {"schemas.ts", "  record_trash: Nothing,\n"},
        {"schemas.ts", "  restore_merge: z.tuple([u32, u32, u32]),\n"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(text_of(c.file).find(c.line), std::string::npos) << c.file << " lacks:\n" << c.line;
    }
    // An object that only arguments use gets no schema, and one that only results use no interface.
    EXPECT_EQ(text_of("schemas.ts").find("ListFilter"), std::string::npos);
    // The search is for the start of an interface declaration and not for the bare name, which may
    // rightly occur elsewhere in the file.
    EXPECT_EQ(text_of("commands.ts").find("interface VaultStatus"), std::string::npos);
}

}  // namespace
}  // namespace qf::gen_client
