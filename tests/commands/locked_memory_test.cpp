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
#include <sys/mman.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/document.hpp"
#include "base/memory.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

// A block of memory outside the heap that the search leaves out: it holds the markers themselves
// and the window through which the memory is read.
class Private {
  public:
    explicit Private(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        data_ = static_cast<char*>(p);
    }
    ~Private() { ::munmap(data_, size_); }
    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool holds(std::uintptr_t a) const {
        const auto b = reinterpret_cast<std::uintptr_t>(data_);
        return a >= b && a < b + size_;
    }

  private:
    char* data_;
    std::size_t size_;
};

struct Marker {
    std::string_view kind;
    std::string_view utf8;   // in the private block
    std::string_view utf16;  // in the private block, little-endian
};

// The markers: a kind and 20 random letters, made in the private block so that no other copy
// exists before the session makes one.
class Markers {
  public:
    static constexpr std::size_t kLength = 28;
    explicit Markers(std::initializer_list<std::string_view> kinds) : block_(1 << 16) {
        char* at = block_.data();
        for (std::string_view kind : kinds) {
            char* text = at;
            unsigned char noise[20];
            if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) std::abort();
            std::memcpy(text, "Qz", 2);
            for (std::size_t i = 0; i < 6; ++i) text[2 + i] = i < kind.size() ? kind[i] : 'x';
            for (std::size_t i = 0; i < sizeof noise; ++i) text[8 + i] = static_cast<char>('a' + noise[i] % 26);
            char* wide = text + kLength;
            for (std::size_t i = 0; i < kLength; ++i) {
                wide[2 * i] = text[i];
                wide[2 * i + 1] = 0;
            }
            list_.push_back({kind, {text, kLength}, {wide, 2 * kLength}});
            at += 3 * kLength + 8;
        }
    }
    std::string_view operator[](std::string_view kind) const {
        for (const Marker& m : list_)
            if (m.kind == kind) return m.utf8;
        std::abort();
    }
    const std::vector<Marker>& list() const { return list_; }
    const Private& block() const { return block_; }

  private:
    Private block_;
    std::vector<Marker> list_;
};

// Where each marker was found: "<kind> utf8 at <address> in <mapping>".
// Copies inside `apart` (the markers, the search's window and its stack) are not counted; the
// blocks may have been merged with their neighbours into one mapping.
std::vector<std::string> find_markers(const Markers& markers, std::initializer_list<const Private*> apart) {
    std::vector<std::string> found;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
    std::vector<std::string> names;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode, name;
            in >> range >> perms >> offset >> dev >> inode;
            std::getline(in, name);
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            const std::size_t dash = range.find('-');
            regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                                 std::stoull(range.substr(dash + 1), nullptr, 16));
            names.push_back(name);
        }
    }
    static constexpr std::size_t kWindow = 1 << 20;
    static constexpr std::size_t kOverlap = 2 * Markers::kLength;
    Private window(kWindow + kOverlap);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {"cannot open /proc/self/mem"};
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const auto [begin, end] = regions[r];
        for (std::uintptr_t at = begin; at < end; at += kWindow) {
            const std::size_t want = std::min<std::uintptr_t>(end - at, kWindow + kOverlap);
            const ssize_t got = ::pread(mem, window.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view seen(window.data(), static_cast<std::size_t>(got));
            for (const Marker& m : markers.list()) {
                for (const auto& [form, needle] : {std::pair{"utf8", m.utf8}, std::pair{"utf16", m.utf16}}) {
                    for (std::size_t p = seen.find(needle); p != std::string_view::npos; p = seen.find(needle, p + 1)) {
                        if (p >= kWindow) break;  // the next window sees it whole
                        const std::uintptr_t a = at + p;
                        if (window.holds(a) || markers.block().holds(a) ||
                            std::any_of(apart.begin(), apart.end(), [&](const Private* b) { return b->holds(a); }))
                            continue;
                        std::ostringstream where;
                        where << m.kind << " " << form << " at 0x" << std::hex << at + p << " in" << names[r]
                              << ": ";
                        // What surrounds it tells whose copy it is.
                        const std::size_t from = p > 48 ? p - 48 : 0;
                        for (char c : seen.substr(from, std::min<std::size_t>(p - from + needle.size() + 48, seen.size() - from)))
                            where << (c >= 0x20 && c < 0x7f ? c : '.');
                        found.push_back(where.str());
                    }
                }
            }
        }
        // What the window last held is no copy anybody made.
        std::memset(window.data(), 0, window.size());
    }
    ::close(mem);
    return found;
}

// find_markers on a thread whose stack lies in a private block, so that the search's own frames
// are not searched and the calling thread's stack stays as it is while it waits.
std::vector<std::string> find_markers_apart(const Markers& markers) {
    static constexpr std::size_t kStack = 1 << 20;
    Private stack(kStack);
    struct Job {
        const Markers* markers;
        const Private* stack;
        std::vector<std::string> found;
    } job{&markers, &stack, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    const auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->found = find_markers(*j->markers, {j->stack});
        return nullptr;
    };
    if (pthread_create(&thread, &attr, run, &job) != 0) return {"cannot start the search"};
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.found;
}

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
    const std::vector<std::string> found = find_markers_apart(m);
    std::string listing;
    for (const std::string& f : found) listing += "\n  " + f;
    EXPECT_TRUE(found.empty()) << found.size() << " copies found:" << listing;
}

}  // namespace
}  // namespace qf::commands::test
