// The attachment commands through the dispatcher, over an open test vault with one record, and the
// re-authentication gate of attachment_export at the window's boundary.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "tests/commands/dispatch_fixture.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// The fixture uses this second both as the starting time and as the end of the re-authentication
// window, so each test begins at the last moment the window is open. It is also the 2030 timestamp
// expected in `createdAt`.
constexpr std::int64_t kUntil = 1'900'000'000;
constexpr std::size_t kMiB = 1'048'576;

// Member order matters. The clock is replaced before the vault is made, the record is added while
// `tv` still holds the vault, and `state` needs the directory of `tv`. Destruction runs the other
// way, so the directory and the manual clock outlast the state and dispatcher.
struct AttachmentCommands : ::testing::Test {
    clock::ManualClock fake{{kUntil, 0}};
    clock::ScopedClock use{fake};
    testing::TestVault tv;
    std::string record_id = tv.add_record({"Passport scan"});
    AppState state{tv.dir()};
    Dispatcher d{state};
    testing::TempDir files;

    AttachmentCommands() {
        // Moves the open vault into the slot the commands use; from here on the tests reach it
        // through `state.vault`, not through `tv`.
        state.vault.replace(own(std::move(tv.v())));
        state.vault.with([](Owned<vault::UnlockedVault>& v) { v->reauth_until = kUntil; });
    }
    // A destructor body runs before the members are destroyed, so the slot is emptied while the
    // test directory and clock still exist.
    ~AttachmentCommands() override { state.vault.take(); }
    Answer run(std::string_view command, const json& args = json::object()) { return call(d, command, args); }

    std::string write_file(const std::string& name, const std::string& content) {
        const auto path = files.path() / name;
        // The temporary stream closes at the end of this statement, so the content is written out
        // before a command opens the returned path.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::int64_t count(const std::string& sql) {
        return state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            auto st = database::Statement::prepare(v->conn, sql);
            // An error and an absent row both fail here, since `value_or(false)` turns the error
            // into false.
            EXPECT_TRUE(st->step().value_or(false));
            return st->int64(0);
        });
    }
    // Counts directory entries. If the blobs directory cannot be opened, `ec` stops the loop
    // before its first step and the answer is 0.
    std::size_t blob_files() {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(tv.dir() / "blobs", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
    std::string newest_event() {
        return run("audit_list", {{"limit", 1}, {"offset", 0}}).value()[0].at("eventType");
    }
    // Writes a source file and attaches it to the fixture's record. A refusal is recorded as a
    // failure and gives an empty id, so the calling test goes on.
    std::string add(const std::string& name, const std::string& content) {
        const Answer a =
            run("attachment_add", {{"recordId", record_id}, {"sourcePath", write_file(name, content)}});
        EXPECT_TRUE(a.ok()) << a.reply.json;
        return a.ok() ? a.value().at("id").get<std::string>() : "";
    }
};

TEST_F(AttachmentCommands, AddAgainstTheLimitAndItsRefusals) {
    ASSERT_TRUE(run("settings_set", {{"settings", {{"attachmentLimitMb", 1}}},
                                     {"lockTimeoutSeconds", 300},
                                     {"clipboardClearSeconds", 30}})
                    .ok());
    // With the limit set to 1 MB, a file of exactly 1048576 bytes must pass; `over.bin` below, one
    // byte longer, must not.
    const std::string exact = write_file("exact.pdf", std::string(kMiB, 'a'));
    const Answer added = run("attachment_add", {{"recordId", record_id}, {"sourcePath", exact}});
    ASSERT_TRUE(added.ok()) << added.reply.json;
    const json view = added.value();
    EXPECT_EQ(view.at("recordId"), record_id);
    EXPECT_EQ(view.at("displayName"), "exact.pdf");
    EXPECT_EQ(view.at("mimeType"), "application/pdf");
    EXPECT_EQ(view.at("sizeBytes"), kMiB);
    EXPECT_EQ(view.at("createdAt"), "2030-03-17T17:46:40Z");
    EXPECT_EQ(newest_event(), "attachment_added");
    ASSERT_EQ(blob_files(), 1u);

    // `technical` is compared only when it is neither null nor empty, so the other rows check the
    // code alone.
    struct Refusal {
        std::string record, source;
        const char* code;
        const char* technical;
    };
    // The calls to `write_file` run while this array is built, so `over.bin` exists before the
    // loop. `missing.txt` is only named, never created. The unknown record is paired with a source
    // that was accepted above, which leaves the record as the sole reason to refuse.
    const Refusal refusals[] = {
        {record_id, write_file("over.bin", std::string(kMiB + 1, 'b')), "ATTACHMENT_TOO_LARGE", ""},
        {record_id, files.path().string(), "INVALID_INPUT", "not a regular file"},
        {"no-such-record", exact, "RECORD_NOT_FOUND", ""},
        {record_id, (files.path() / "missing.txt").string(), "INTERNAL", nullptr},
    };
    for (const auto& r : refusals) {
        const Answer a = run("attachment_add", {{"recordId", r.record}, {"sourcePath", r.source}});
        EXPECT_EQ(a.code(), r.code) << r.source;
        if (r.technical != nullptr && *r.technical != '\0') {
            EXPECT_EQ(a.technical(), r.technical);
        }
    }
    // None of them left a row or a blob file behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(blob_files(), 1u);
}

TEST_F(AttachmentCommands, PreviewExportAndDelete) {
    // 9 + 3000 + 1 + 3 = 3013 bytes, with a zero byte near the end. Anything that treated the
    // content as a C string would lose `end` and fail the comparisons below.
    const std::string content = std::string("line one\n") + std::string(3000, 'z') + '\0' + "end";
    const std::string text_id = add("notes.txt", content);
    // The made-up extension has no type to map to, so the preview answers null where `notes.txt`
    // gets `text/plain`.
    const std::string plain_id = add("data.zzqq", "raw");

    EXPECT_EQ(run("attachment_preview", {{"attachmentId", text_id}}).value(),
              json::array({b64::serialize(as_bytes(content)), "text/plain"}));
    EXPECT_EQ(run("attachment_preview", {{"attachmentId", plain_id}}).reply.json, R"(["cmF3",null])");
    EXPECT_EQ(run("attachment_preview", {{"attachmentId", "nothing"}}).code(), "RECORD_NOT_FOUND");
    // The recorded size decides before anything is decrypted.
    state.vault.with([&](Owned<vault::UnlockedVault>& v) {
        // 10485761 is 10 times 1048576 plus one. The stored content is still the three bytes
        // `raw`, so the refusal can only come from the recorded size.
        auto st = database::Statement::prepare(v->conn,
                                               "UPDATE attachments SET size_bytes = 10485761 WHERE id = ?1");
        st->bind_text(1, plain_id);
        // A failed ASSERT returns from the lambda only, not from the test.
        ASSERT_TRUE(st->run());
    });
    const Answer big = run("attachment_preview", {{"attachmentId", plain_id}});
    EXPECT_EQ(big.code(), "INVALID_INPUT");
    EXPECT_EQ(big.technical(), "attachment too large to preview");

    // Export creates the file or replaces what was there; a directory is refused.
    const std::string dest = write_file("out.txt", "older and longer content that must go away entirely");
    EXPECT_EQ(run("attachment_export", {{"attachmentId", text_id}, {"destPath", dest}}).reply.json, "null");
    EXPECT_EQ(read_file(dest), content);
    // Read before the directory attempt below, so the newest event is the one from the successful
    // export.
    const auto audit = run("audit_list", {{"limit", 1}, {"offset", 0}}).value()[0];
    EXPECT_EQ(audit.at("eventType"), "attachment_exported");
    EXPECT_EQ(audit.at("severity"), "warning");
    EXPECT_EQ(audit.at("recordId"), record_id);
    const Answer onto_dir =
        run("attachment_export", {{"attachmentId", text_id}, {"destPath", files.path().string()}});
    EXPECT_EQ(onto_dir.code(), "INVALID_INPUT");
    EXPECT_EQ(onto_dir.technical(), "destination is a directory");

    // Delete needs no confirmation; a blob file already gone is no failure; a second delete is.
    fake.set({kUntil + 1000, 0});
    ASSERT_EQ(blob_files(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(tv.dir() / "blobs")) {
        // Relies on a blob's file name containing its attachment id. Only the text attachment
        // loses its file; the other delete still has one to remove.
        if (entry.path().filename().string().find(text_id) != std::string::npos)
            std::filesystem::remove(entry.path());
    }
    EXPECT_EQ(run("attachment_delete", {{"attachmentId", text_id}}).reply.json, "null");
    EXPECT_EQ(run("attachment_delete", {{"attachmentId", plain_id}}).reply.json, "null");
    EXPECT_EQ(newest_event(), "attachment_deleted");
    EXPECT_EQ(run("attachment_delete", {{"attachmentId", plain_id}}).code(), "RECORD_NOT_FOUND");
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(blob_files(), 0u);
}

TEST_F(AttachmentCommands, ExportGateAtTheWindowsEnd) {
    const std::string id = add("key.txt", "secret key material");
    const std::string dest = (files.path() / "key-out.txt").string();
    // Both requests share one destination and differ only in the id, so different answers can only
    // come from the attachment lookup.
    const json unknown = {{"attachmentId", "no-such-attachment"}, {"destPath", dest}};
    const json known = {{"attachmentId", id}, {"destPath", dest}};

    // At the window's last second the export runs; one second later it is refused before the
    // attachment is looked up, so an unknown id is refused alike.
    EXPECT_EQ(run("attachment_export", unknown).code(), "RECORD_NOT_FOUND");
    EXPECT_EQ(run("attachment_export", known).reply.json, "null");
    // Clears the file just exported; otherwise the existence check below could not show that the
    // refused export wrote nothing.
    std::filesystem::remove(dest);
    fake.set({kUntil + 1, 0});
    EXPECT_EQ(run("attachment_export", unknown).code(), "REAUTH_REQUIRED");
    EXPECT_EQ(run("attachment_export", known).code(), "REAUTH_REQUIRED");
    EXPECT_FALSE(std::filesystem::exists(dest));
    // Preview has no gate.
    EXPECT_TRUE(run("attachment_preview", {{"attachmentId", id}}).ok());

    // With reauthForExport off the window does not matter.
    ASSERT_TRUE(run("settings_set", {{"settings", {{"reauthForExport", false}}},
                                     {"lockTimeoutSeconds", 300},
                                     {"clipboardClearSeconds", 30}})
                    .ok());
    // The clock still stands one second past the window, so this succeeds through the setting
    // alone.
    EXPECT_EQ(run("attachment_export", known).reply.json, "null");
    EXPECT_EQ(read_file(dest), "secret key material");
}

}  // namespace
}  // namespace qf::commands::test
