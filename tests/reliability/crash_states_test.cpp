// The files of a short scenario as a power cut would leave them, at every flush and right after
// every answer, under two models of the file system: "ordered" (names kept in the order they were
// made, data that was not flushed dropped) and "strict" (besides, a name is on the disk only once
// its folder was flushed). In each state the program starts, each vault the registry lists opens,
// every answered write is there, the database's integrity check passes and the audit chain
// verifies.
//
// The scenario is this binary run again (CrashChild.FlushedScenario) with a small preloaded library
// (fs_journal/shim.c) that journals the names under the scenario's folder at each of those moments,
// and a copy of what each flush put on the disk.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "src/attachments/attachments.hpp"
#include "src/audit/audit.hpp"
#include "src/backup/backup.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

extern char** environ;

namespace qf::testing {
namespace {

constexpr const char* kPassphrase = "crash state passphrase";
constexpr const char* kBackupPassphrase = "crash state backup";
const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};

// The scenario: each answer is reported to the journal as the program would give it to the user.
TEST(CrashChild, FlushedScenario) {
    const char* root_env = std::getenv("QF_CRASH_STATES_ROOT");
    if (root_env == nullptr) GTEST_SKIP() << "run by CrashStates only";
    using Answer = void (*)(const char*);
    const auto answer_fn = reinterpret_cast<Answer>(::dlsym(RTLD_DEFAULT, "qf_fs_journal_answer"));
    if (answer_fn == nullptr) std::_Exit(3);
    const auto answer = [&](const std::string& text) { answer_fn(text.c_str()); };
    const std::filesystem::path root = root_env, data = root / "data";
    const auto dir = data / "vaults" / "home";

    auto v = session::create_vault(dir, "Home", kPassphrase, kFloor);
    if (!v || !vault::registry::upsert(data, v->vault_id, dir)) std::_Exit(4);
    answer("vault " + dir.string());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto created = records::create_record(*v, draft("Record " + std::to_string(i), {field("password", "Password", "pw", true)}));
        if (!created) std::_Exit(5);
        ids.push_back(created->summary.id);
        answer("record " + ids.back());
    }
    for (int i = 0; i < 2; ++i) {
        if (!records::update_record(*v, ids[i], draft("Record " + std::to_string(i) + " updated"),
                                    records::ChangeType::Update))
            std::_Exit(6);
        answer("updated " + ids[i]);
    }
    auto added = attachments::add_attachment(*v, ids[2], std::getenv("QF_CRASH_STATES_SOURCE"));
    if (!added) std::_Exit(7);
    answer("attachment " + added->id);
    const auto archive = root / "backups" / "home.qfbackup";
    if (!files::create_private_dirs(archive.parent_path()) ||
        !backup::create_backup(*v, archive, SecretString(kBackupPassphrase), kFloor))
        std::_Exit(8);
    answer("backup " + archive.string());
    auto opened = backup::open_backup(archive, SecretString(kBackupPassphrase));
    const auto restored = data / "vaults" / "restored";
    if (!opened || !backup::restore_and_register(*opened, data, restored)) std::_Exit(9);
    answer("restored " + restored.string());
    auto last = records::create_record(*v, draft("Last"));
    if (!last) std::_Exit(10);
    answer("record " + last->summary.id);
    if (!vault::lock(std::move(*v))) std::_Exit(11);
    std::_Exit(0);
}

struct Entry {
    char type;  // 'd' or 'f'
    unsigned long ino;
    std::string path;  // relative to the root; a bare name in a folder's listing
};

// One moment a power cut could come: the names as they stood, what each file and folder had
// flushed so far, and the answers given.
struct Point {
    std::vector<Entry> names;
    std::map<unsigned long, std::string> data;                 // ino: its last flushed copy ("" none)
    std::map<unsigned long, std::vector<Entry>> listings;      // ino: its last flushed entries
    std::size_t answers = 0;
};

struct Journal {
    std::vector<Point> points;
    std::vector<std::string> answers;
};

Journal read_journal(const std::filesystem::path& file) {
    Journal out;
    std::map<unsigned long, std::string> data;
    std::map<unsigned long, std::vector<Entry>> listings;
    std::ifstream in(file);
    std::vector<Entry>* filling = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 2) continue;
        std::istringstream words(line.substr(2));
        const char tag = line[0];
        if (tag == 'A') {
            out.answers.push_back(line.substr(2));
        } else if (tag == 'C') {
            // The data and listings are those of the flushes before this one.
            out.points.push_back({{}, data, listings, out.answers.size()});
            filling = &out.points.back().names;
        } else if (tag == 'T' || tag == 'l') {
            Entry e{};
            words >> e.type >> e.ino;
            std::getline(words >> std::ws, e.path);
            if (filling != nullptr) filling->push_back(std::move(e));
        } else if (tag == 'D') {
            unsigned long ino = 0;
            std::string blob;
            words >> ino >> blob;
            data[ino] = blob;
        } else if (tag == 'L') {
            unsigned long ino = 0;
            words >> ino;
            filling = &(listings[ino] = {});
        } else if (tag == 'N') {
            // A number the file system gave out again: what it named before is gone.
            unsigned long ino = 0;
            words >> ino;
            data.erase(ino);
            listings.erase(ino);
        }
    }
    return out;
}

enum class Model { Ordered, Strict };

// The names of the state under the model, with the root's inode for the strict one.
std::vector<Entry> names_of(const Point& p, Model model, unsigned long root_ino) {
    if (model == Model::Ordered) return p.names;
    std::vector<Entry> out;
    std::vector<std::pair<unsigned long, std::string>> folders = {{root_ino, ""}};
    std::set<unsigned long> seen;
    while (!folders.empty()) {
        const auto [ino, at] = folders.back();
        folders.pop_back();
        const auto listed = p.listings.find(ino);
        if (listed == p.listings.end() || !seen.insert(ino).second) continue;
        for (const Entry& e : listed->second) {
            const std::string path = at.empty() ? e.path : at + "/" + e.path;
            out.push_back({e.type, e.ino, path});
            if (e.type == 'd') folders.emplace_back(e.ino, path);
        }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

// Lays the state out in `root` (emptied first); returns its signature, to skip a state seen before.
std::string lay_out(const std::filesystem::path& root, const std::filesystem::path& journal_dir,
                    const std::vector<Entry>& names, const Point& p) {
    for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(e.path());
    std::string signature;
    for (const Entry& e : names) {
        // The index SQLite shares between connections is made again by the first one to open.
        if (e.path.ends_with("-shm")) continue;
        const auto path = root / e.path;
        if (e.type == 'd') {
            std::filesystem::create_directories(path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            signature += "d " + e.path + "\n";
            continue;
        }
        std::filesystem::create_directories(path.parent_path());
        const auto data = p.data.find(e.ino);
        if (data != p.data.end()) std::filesystem::copy_file(journal_dir / data->second, path);
        else std::ofstream(path).flush();
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        signature += "f " + e.path + " " + (data != p.data.end() ? data->second : "-") + "\n";
    }
    return signature + std::to_string(p.answers);
}

std::string integrity(vault::UnlockedVault& v) {
    auto stmt = database::Statement::prepare(v.conn, "PRAGMA integrity_check");
    if (!stmt) return stmt.error().message();
    auto row = stmt->step();
    if (!row || !*row) return "no answer";
    return stmt->text(0);
}

// What is wrong with the state laid out in `root`, given the answers before the power cut.
std::vector<std::string> faults_of(const std::filesystem::path& root, const std::vector<std::string>& answers) {
    std::vector<std::string> faults;
    const auto data = root / "data";
    // What the program does at start.
    backup::remove_abandoned_restores(data / "vaults");
    backup::finish_interrupted_restores(data);
    auto known = vault::registry::list(data);
    if (!known) return {"the program does not start: " + known.error().message()};
    std::set<std::string> listed;
    for (const auto& k : *known) listed.insert(k.path);
    // A restored vault is renamed into place whole: from then on it is the registry's, answered or not.
    if (const auto restored = data / "vaults" / "restored";
        std::filesystem::exists(restored / "vault.db") && !listed.contains(restored.string()))
        faults.push_back(restored.string() + " is in place, but the registry does not list it");

    std::set<std::string> records, updated, attachments;
    for (const std::string& a : answers) {
        const auto space = a.find(' ');
        const std::string kind = a.substr(0, space), what = a.substr(space + 1);
        if ((kind == "vault" || kind == "restored") && !listed.contains(what))
            faults.push_back(a + " answered, but the registry does not list it");
        if (kind == "record") records.insert(what);
        if (kind == "updated") updated.insert(what);
        if (kind == "attachment") attachments.insert(what);
        if (kind == "backup" && !backup::open_backup(what, SecretString(kBackupPassphrase)))
            faults.push_back(a + " answered, but it does not open");
    }
    for (const std::string& path : listed) {
        auto v = session::unlock(path, kPassphrase);
        if (!v) {
            faults.push_back(path + " is listed but does not open: " + v.error().message());
            continue;
        }
        if (const std::string check = integrity(*v); check != "ok") faults.push_back(path + " integrity: " + check);
        auto verified = audit::verify(v->conn, v->vault_id, &v->keys.domain(vault::Domain::Audit));
        if (!verified || !verified->ok) faults.push_back(path + ": the audit chain does not verify");
        if (!path.ends_with("/home")) {
            (void)vault::lock(std::move(*v));
            continue;
        }
        for (const std::string& id : records) {
            auto record = records::get_record(*v, id);
            if (!record) faults.push_back("answered record " + id + " is gone");
            else if (updated.contains(id) && !record->summary.title.ends_with(" updated"))
                faults.push_back("answered update of " + id + " is gone");
        }
        for (const std::string& id : attachments)
            if (!attachments::read_blob(*v, id)) faults.push_back("answered attachment " + id + " does not read");
        (void)vault::lock(std::move(*v));
    }
    return faults;
}

TEST(CrashStates, NoFlushLeavesAnAnsweredWriteLostOrAVaultCorrupt) {
    TempDir tmp;
    const auto root = tmp.path() / "root", journal = tmp.path() / "journal", source = tmp.path() / "source.bin";
    ASSERT_TRUE(files::create_private_dirs(root));
    ASSERT_TRUE(files::create_private_dirs(journal));
    ASSERT_TRUE(files::write_whole(source, Bytes(70000, 0x5a)));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text = {"QF_CRASH_STATES_ROOT=" + root.string(), "QF_FS_JOURNAL_ROOT=" + root.string(),
                                         "QF_FS_JOURNAL_DIR=" + journal.string(),
                                         "QF_CRASH_STATES_SOURCE=" + source.string(),
                                         std::string("LD_PRELOAD=") + QF_FS_JOURNAL_SHIM};
    // Under the address sanitizer its runtime is then not the first library, which it accepts if told.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_text.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("QF_") && !var.starts_with("GTEST_") && !var.starts_with("LD_PRELOAD=") &&
            !var.starts_with("ASAN_OPTIONS="))
            env_text.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashChild.FlushedScenario";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scenario failed with " << status;

    const Journal j = read_journal(journal / "journal");
    ASSERT_EQ(j.answers.size(), 10u) << "every step of the scenario was answered";
    ASSERT_GT(j.points.size(), 20u);
    struct stat root_stat{};
    ASSERT_EQ(::stat(root.c_str(), &root_stat), 0);

    std::set<std::string> seen;
    std::size_t checked = 0, faulty = 0;
    for (std::size_t n = 0; n < j.points.size(); ++n) {
        for (const Model model : {Model::Ordered, Model::Strict}) {
            const Point& p = j.points[n];
            const std::string signature =
                lay_out(root, journal, names_of(p, model, static_cast<unsigned long>(root_stat.st_ino)), p);
            if (!seen.insert(signature).second) continue;
            ++checked;
            const std::vector<std::string> answered(j.answers.begin(), j.answers.begin() + static_cast<long>(p.answers));
            const auto faults = faults_of(root, answered);
            if (faults.empty()) continue;
            ++faulty;
            std::string text;
            for (const auto& f : faults) text += "\n  " + f;
            ADD_FAILURE() << (model == Model::Ordered ? "ordered" : "strict") << " state " << n << " (after "
                          << p.answers << " answers):" << text;
        }
    }
    EXPECT_EQ(faulty, 0u) << "of " << checked << " states";
}

}  // namespace
}  // namespace qf::testing
