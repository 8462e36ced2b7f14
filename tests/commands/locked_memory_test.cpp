// After a lock, nothing the session handled can be read in the process's memory: a whole session
// runs through the dispatcher (the path the shell and the test host take) with a marker value in
// every kind of field, the vault is locked, and the process's own writable memory is searched for
// the markers in UTF-8 and UTF-16.
//
// What may hold a marker and is not the program's: the markers themselves and the search's window
// and stack (private mappings, left out by address); the test's own texts, which live in
// self-wiping buffers or in documents dropped before the search; and this thread's stack, which
// stands for the shell's main thread and is scrubbed as the shell scrubs it after each message.
// The binary has the programs' wiping heap. Under the address sanitizer the sanitizer's own
// allocator stays in place (the wiping heap is left out there), so the test is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "base/json/document.hpp"
#include "base/memory.hpp"
#include "tests/commands/command_fixture.hpp"
#include "tests/commands/marker_scan.hpp"

namespace qf::commands::test {
namespace {

using memscan::Markers;

class LockedMemory : public CommandTest {
  protected:
    // The call as the shell makes it; the argument text and the reply live only in buffers that
    // wipe themselves. Returns the reply's document.
    json::Document run(std::string_view name, const SecretString& args) {
        std::promise<Reply> done;
        auto answer = done.get_future();
        Invoke invoke{std::string(name), {}, false, [&](Reply r) { done.set_value(std::move(r)); }};
        invoke.body.assign(args.view());
        EXPECT_TRUE(dispatcher.dispatch_command(std::move(invoke))) << name;
        Reply reply = answer.get();
        EXPECT_TRUE(reply.resolved()) << name << ": " << reply.json;
        auto doc = json::parse(std::string_view(reply.json));
        secure_wipe(reply.json.data(), reply.json.capacity());
        EXPECT_TRUE(doc) << name;
        return doc ? std::move(*doc) : json::Document();
    }
    // A file written from a self-wiping text, its path in one too.
    void write_file(const SecretString& path, std::string_view content) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // Out of line, so that its frame is gone (and scrubbed) when the memory is read.
    [[gnu::noinline]] void session(const Markers& m);
    static std::string text_at(const json::Document& doc, std::initializer_list<std::string_view> path) {
        const json::Value* v = &doc.root();
        for (std::string_view key : path) {
            v = v->find(key);
            if (v == nullptr) return {};
        }
        return std::string(v->text());
    }
};

SecretString cat(std::initializer_list<std::string_view> parts) {
    SecretString out;
    std::size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    out.reserve(total);
    for (std::string_view p : parts) out.append(p);
    return out;
}

// The session: every kind of value the vault holds goes in, and comes out again as the interface
// reads it. The replies it keeps are gone when it returns.
void LockedMemory::session(const Markers& m) {
    const std::string dir = data.path().string();

    run("vault_create", cat({R"({"request":{"displayName":"Home","passphrase":")", m["vaultp"], R"("}})"}));
    const json::Document folder = run("folder_create", cat({R"({"name":")", m["folder"], R"(","parentId":null})"}));
    const std::string folder_id = text_at(folder, {"id"});
    const json::Document tag = run("tag_create", cat({R"({"name":")", m["tag"], R"("})"}));
    const std::string tag_id = text_at(tag, {"id"});
    const json::Document made = run(
        "record_create",
        cat({R"({"draft":{"recordType":"login","title":")", m["title"], R"(","folderId":")", folder_id,
             R"(","favourite":false,"tagIds":[")", tag_id, R"("],"fields":[)",
             R"({"fieldType":"username","label":"Username","value":")", m["user"],
             R"(","isSensitive":false,"sortOrder":0},)",
             R"({"fieldType":"password","label":")", m["label"], R"(","value":")", m["passw"],
             R"(","isSensitive":true,"sortOrder":1},)",
             R"({"fieldType":"multiline","label":"Notes","value":")", m["notes"],
             R"(","isSensitive":false,"sortOrder":2}]}})"}));
    const std::string record_id = text_at(made, {"summary", "id"});
    ASSERT_FALSE(record_id.empty());

    // Every read the interface makes of it.
    const json::Document record = run("record_get", cat({R"({"recordId":")", record_id, R"("})"}));
    std::string password_field;
    if (const json::Value* fields = record.root().find("fields")) {
        for (const json::Value& f : fields->items())
            if (f.find("fieldType") && f.find("fieldType")->text() == "password") password_field = f.find("id")->text();
    }
    ASSERT_FALSE(password_field.empty());
    run("field_reveal", cat({R"({"recordId":")", record_id, R"(","fieldId":")", password_field, R"("})"}));
    run("records_list", cat({R"({"filter":{"query":")", m["query"], R"(","favouritesOnly":false,"scope":"all"}})"}));
    run("records_list", SecretString(R"({"filter":{"favouritesOnly":false,"scope":"all"}})"));
    run("folders_list", SecretString("{}"));
    run("tags_list", SecretString("{}"));
    run("estimate_strength", cat({R"({"password":")", m["passw"], R"(","context":[")", m["user"], R"("]})"}));
    run("health_analyze", SecretString("{}"));

    // An attachment whose name and content are markers.
    const SecretString attachment = cat({dir, "/", m["attnam"], ".txt"});
    write_file(attachment, cat({m["attdat"], "\n"}));
    const json::Document added =
        run("attachment_add", cat({R"({"recordId":")", record_id, R"(","sourcePath":")", attachment, R"("})"}));
    run("attachment_preview", cat({R"({"attachmentId":")", text_at(added, {"id"}), R"("})"}));
    ASSERT_EQ(::unlink(attachment.c_str()), 0);

    // An import, committed.
    const std::string csv = dir + "/in.csv";
    write_file(SecretString(csv), cat({"name,username,password\n", m["imptit"], ",ann,", m["imppw"], "\n"}));
    const json::Document preview = run("import_preview", cat({R"({"format":"chrome_csv","path":")", csv, R"("})"}));
    run("import_commit",
        cat({R"({"token":")", text_at(preview, {"token"}), R"(","dedupeAction":"skip","folderId":null})"}));
    ASSERT_EQ(::unlink(csv.c_str()), 0);

    // A backup, and its preview.
    const std::string archive = dir + "/backup.qfbackup";
    run("backup_create", cat({R"({"destPath":")", archive, R"(","backupPassphrase":")", m["backup"], R"("})"}));
    run("restore_preview", cat({R"({"path":")", archive, R"(","backupPassphrase":")", m["backup"], R"("})"}));
    // Another preview of the import, never committed: the lock forgets it.
    write_file(SecretString(csv), cat({"name,username,password\n", m["imptit"], ",ann,", m["imppw"], "\n"}));
    run("import_preview", cat({R"({"format":"chrome_csv","path":")", csv, R"("})"}));
}

TEST_F(LockedMemory, NoValueOfTheSessionIsLeftAfterTheLock) {
#if defined(QF_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer keeps its own operator new, which does not wipe what it takes back";
#endif
    const Markers m{"vaultp", "title", "user", "passw", "notes", "folder", "tag", "label", "attnam",
                    "attdat", "imptit", "imppw", "backup", "query"};
    session(m);
    if (HasFatalFailure()) return;
    run("vault_lock", SecretString("{}"));
    // The worker scrubbed its stack before the lock answered; this thread, which stands for the
    // shell's main thread, scrubs its own as the shell does after each message.
    memory::scrub_stack();
    const std::vector<std::string> found = memscan::find_markers_apart(::getpid(), m);
    std::string listing;
    for (const std::string& f : found) listing += "\n  " + f;
    EXPECT_TRUE(found.empty()) << found.size() << " copies found:" << listing;
}

}  // namespace
}  // namespace qf::commands::test
