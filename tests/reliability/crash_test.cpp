// A writer killed with SIGKILL at random points, many times over: after each kill the vault opens
// with the old or the new passphrase, every acknowledged record is there and readable, an import or
// a merge is there whole or not at all, every acknowledged backup and restored vault opens, a
// restore cut short leaves no vault behind (one killed after its rename is registered at the next
// start), a backup cut short leaves nothing beside its archive after the next unlock, the audit log
// verifies and no temporary file or folder is left.
//
// The writer is this test binary run again with a filter that selects CrashChild.Writes and the
// environment naming the vault and the step to start at; it reports each acknowledged write on
// descriptor 3. Writers of other subsystems join it as further steps of its loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "src/attachments/attachments.hpp"
#include "src/audit/audit.hpp"
#include "src/backup/backup.hpp"
#include "src/import_export/import_export.hpp"
#include "src/records/records.hpp"
#include "src/session/session.hpp"
#include "src/sync/sync.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

extern char** environ;

namespace qf::testing {
namespace {

constexpr const char* kFirst = "first passphrase here";
constexpr const char* kSecond = "second passphrase here";
const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};
constexpr int kAckFd = 3;
constexpr const char* kBackupPassphrase = "backup passphrase here";
// The records a merge brings in: the backup to merge holds them, the vault does not.
constexpr std::size_t kMergeRows = 300;

// Whichever of the two passphrases the vault has now.
VaultResult<vault::UnlockedVault> open_either(const std::filesystem::path& dir, std::string& current) {
    for (const char* p : {kFirst, kSecond}) {
        auto v = session::unlock(dir, p);
        if (v) {
            current = p;
            return v;
        }
        if (v.error().code() != ErrorCode::InvalidPassphrase) return v;
    }
    return tl::unexpected(VaultError(ErrorCode::InvalidPassphrase));
}

void ack(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(kAckFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(5);
}

// The writer: runs until it is killed.
TEST(CrashChild, Writes) {
    const char* env = std::getenv("QF_CRASH_CHILD");
    if (env == nullptr) GTEST_SKIP() << "run by CrashTest only";
    const std::filesystem::path dir = env;
    const std::filesystem::path out = dir.parent_path() / "exports";
    std::string current;
    auto v = open_either(dir, current);
    if (!v) std::_Exit(6);
    const std::filesystem::path source = dir.parent_path() / "source.bin";
    const char* start = std::getenv("QF_CRASH_START");
    for (int i = start == nullptr ? 0 : std::atoi(start);; ++i) {
        auto created = records::create_record(*v, draft("Record " + std::to_string(i),
                                                        {field("password", "Password", "pw-" + std::to_string(i), true)}));
        if (!created) std::_Exit(7);
        const std::string id = created->summary.id;
        ack("record " + id);
        if (!records::update_record(*v, id, draft("Record " + std::to_string(i) + " updated",
                                                  {field("password", "Password", "pw2-" + std::to_string(i), true)}),
                                    records::ChangeType::Update))
            std::_Exit(8);
        ack("updated " + id);
        if (i % 3 == 1) {
            auto added = attachments::add_attachment(*v, id, source);
            if (!added) std::_Exit(9);
            ack("attachment " + added->id);
            if (!attachments::export_attachment(*v, added->id, out / ("export-" + std::to_string(i % 4) + ".bin")))
                std::_Exit(10);
        }
        if (i % 4 == 2) {
            // An import is written whole or not at all, however many rows it has come to.
            auto made = import_export::preview(*v, "generic_csv", (dir.parent_path() / "import.csv").string());
            if (!made) std::_Exit(12);
            if (!import_export::import_commit(*v, std::move(made->second), import_export::DedupeAction::Import, std::nullopt))
                std::_Exit(13);
            ack("import " + std::to_string(i));
        }
        if (i % 6 == 3) {
            // A backup, then a new vault restored from it.
            const SecretString passphrase(kBackupPassphrase);
            const auto archive = dir.parent_path() / "backups" / ("backup-" + std::to_string(i % 2) + ".qfbackup");
            if (!backup::create_backup(*v, archive, passphrase, kFloor)) std::_Exit(14);
            ack("backup " + archive.string());
            auto opened = backup::open_backup(archive, passphrase);
            if (!opened) std::_Exit(15);
            // Runs of the writer may start at the same step; a restore never goes where one went before.
            const auto restored = dir.parent_path() / "restored" / ("vault-" + uuid::new_v4_string());
            if (!backup::restore_and_register(*opened, dir.parent_path() / "data", restored)) std::_Exit(16);
            ack("restored " + restored.string());
        }
        if (i % 6 == 5) {
            // The same merge every time: only the first that completes writes anything.
            auto opened = backup::open_backup(dir.parent_path() / "merge.qfbackup", SecretString(kBackupPassphrase));
            if (!opened) std::_Exit(17);
            if (!backup::merge_into_current(*v, *opened)) std::_Exit(18);
            ack("merge " + std::to_string(i));
        }
        if (i % 4 == 3) {
            sync::LastRun last_run;
            if (!sync::sync_now(*v, last_run)) std::_Exit(19);
            // The record this step made has been pushed.
            ack("sync " + id);
        }
        if (i % 7 == 6) {
            if (!session::rotation::rotate_master(*v, current, kFloor)) std::_Exit(20);
            for (;;) {
                auto step = session::rotation::rotate_record_keys(*v, 64);
                if (!step) std::_Exit(21);
                if (step->status == "done") break;
            }
            ack("rotated " + std::to_string(i));
        }
        if (i % 5 == 4) {
            const char* next = current == kFirst ? kSecond : kFirst;
            if (!vault::change_passphrase(*v, current, next, kFloor)) std::_Exit(11);
            current = next;
            ack("passphrase " + std::to_string(i));
        }
    }
}

// The temporary names of a file written whole, a private working folder, a restore being built and
// an object being placed in the sync folder.
std::vector<std::string> temporaries_under(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos || name.starts_with(".qf-tmp-") ||
            name.starts_with(".qf-restore-") || name.starts_with(".qf-work-") ||
            (name.starts_with('.') && name.ends_with(".tmp")))
            out.push_back(e.path().string());
    }
    return out;
}

// The steps of the writer's loop at which each kind of write is first made, in the order it makes
// them; the last is acknowledged after the others of its step.
struct Step {
    int start;
    std::vector<std::string> kinds;
};
const std::vector<Step> kSteps = {
    {1, {"record", "updated", "attachment"}},
    {2, {"import"}},
    {3, {"backup", "restored", "sync"}},
    {4, {"passphrase"}},
    {5, {"merge"}},
    {6, {"rotated"}},
};

// Whether a line "kind ..." is among the acknowledgements read so far.
bool acknowledged(const std::string& pending, const std::string& kind) {
    std::istringstream lines(pending);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(kind + " ")) return true;
    return false;
}

// The events of one type in the whole log.
std::size_t events_of(vault::UnlockedVault& v, std::string_view type) {
    std::size_t n = 0;
    for (std::int64_t offset = 0;; offset += 500) {
        auto page = audit::list(v.conn, v.vault_id, nullptr, 500, offset);
        if (!page || page->empty()) return n;
        for (const auto& e : *page) n += e.eventType == type;
    }
}

std::size_t titled(vault::UnlockedVault& v, std::string_view prefix) {
    search::ListFilter all;
    all.scope = "all";
    std::size_t n = 0;
    for (const auto& summary : v.index.query(all)) n += summary.title.starts_with(prefix);
    return n;
}

TEST(CrashTest, KilledWritersLeaveAConsistentVault) {
    TempDir tmp;
    const auto dir = tmp.path() / "vault";
    for (const char* folder : {"exports", "backups", "restored", "sync", "data"})
        ASSERT_TRUE(files::create_private_dirs(tmp.path() / folder));
    {
        auto v = session::create_vault(dir, "Home", kFirst, kFloor);
        ASSERT_TRUE(v);
        ASSERT_TRUE(sync::configure_local_folder(*v, (tmp.path() / "sync").string()));
        ASSERT_TRUE(vault::lock(std::move(*v)));
    }
    // The backup to merge: a copy of the vault that went on to hold records the vault never had.
    {
        const auto twin = tmp.path() / "twin";
        std::filesystem::copy(dir, twin, std::filesystem::copy_options::recursive);
        auto v = session::unlock(twin, kFirst);
        ASSERT_TRUE(v);
        for (std::size_t i = 0; i < kMergeRows; ++i)
            ASSERT_TRUE(records::create_record(*v, draft("Merged " + std::to_string(i), {field("password", "Password", "m", true)})));
        ASSERT_TRUE(backup::create_backup(*v, tmp.path() / "merge.qfbackup", SecretString(kBackupPassphrase), kFloor));
        ASSERT_TRUE(vault::lock(std::move(*v)));
        std::filesystem::remove_all(twin);
    }
    {
        Bytes content(3 * 1024 * 1024 + 17);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
        ASSERT_TRUE(files::write_whole(tmp.path() / "source.bin", content));
    }
    constexpr std::size_t kImportRows = 400;
    {
        std::string csv = "name,password\n";
        for (std::size_t i = 0; i < kImportRows; ++i) csv += "Imported " + std::to_string(i) + ",pw\n";
        ASSERT_TRUE(files::write_whole_text(tmp.path() / "import.csv", csv));
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string child_env = "QF_CRASH_CHILD=" + dir.string();

    std::mt19937 random(std::random_device{}());
    std::set<std::string> acked_records, acked_updates, acked_attachments, acked_backups, acked_restores,
        acked_syncs;
    std::map<std::string, std::size_t> acked;
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round starts the writer at the step of a kind of write not yet acknowledged
        // (there are fewer such steps than those rounds), so that every kind is made, and killed
        // in, however fast the machine. The other rounds start it anywhere in its loop.
        const Step* target = nullptr;
        if (round % 2 == 1)
            for (const Step& step : kSteps)
                for (const std::string& kind : step.kinds)
                    if (target == nullptr && acked[kind] == 0) target = &step;
        const int start =
            target != nullptr ? target->start : std::uniform_int_distribution<int>(0, 419)(random);
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kAckFd);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text = {child_env, "QF_CRASH_START=" + std::to_string(start)};
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("QF_CRASH_") && !std::string_view(*e).starts_with("GTEST_"))
                env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=CrashChild.Writes";
        std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);

        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        std::string pending;
        const auto drain = [&] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
            }
        };
        // Every other round the writer is first allowed its first acknowledged write, or the write
        // it was started for (a slow build, such as one with sanitizers, may need longer than the
        // random delay to get there), so that kills land in the middle of writes as well as during
        // start-up.
        if (round % 2 == 1) {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            const auto reached = [&] {
                return target != nullptr ? acknowledged(pending, target->kinds.back()) : !pending.empty();
            };
            while (!reached() && std::chrono::steady_clock::now() < bound) {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Let it write for a while, reading what it acknowledges, then kill it without warning.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 900)(random));
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        drain();
        ::close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        std::istringstream lines(pending);
        for (std::string kind, id; lines >> kind >> id;) {
            ++acked[kind];
            if (kind == "record") acked_records.insert(id);
            if (kind == "updated") acked_updates.insert(id);
            if (kind == "attachment") acked_attachments.insert(id);
            if (kind == "backup") acked_backups.insert(id);
            if (kind == "restored") acked_restores.insert(id);
            if (kind == "sync") acked_syncs.insert(id);
        }

        // What the next start does, then the unlock: a restore killed after its vault was in place
        // is finished, and what a backup killed on the way left beside its archive is gone.
        backup::finish_interrupted_restores(tmp.path() / "data");
        backup::remove_abandoned_restores(tmp.path() / "restored");
        std::string current;
        auto v = open_either(dir, current);
        ASSERT_TRUE(v) << v.error().message();
        for (const auto& folder : {"backups", "restored", "data"})
            EXPECT_EQ(temporaries_under(tmp.path() / folder), std::vector<std::string>{}) << folder;
        std::set<std::string> registered;
        for (const auto& known : vault::registry::list(tmp.path() / "data").value_or(std::vector<KnownVault>{}))
            registered.insert(known.path);
        for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "restored"))
            EXPECT_TRUE(registered.contains(e.path().string())) << e.path() << " is left, but no registry lists it";
        for (const std::string& id : acked_records) {
            auto record = records::get_record(*v, id);
            ASSERT_TRUE(record) << id << ": " << record.error().message();
            ASSERT_EQ(record->fields.size(), 1u);
            auto value = records::reveal_field(*v, id, record->fields[0].id, records::RevealPurpose::Reveal);
            ASSERT_TRUE(value) << id;
            if (acked_updates.contains(id)) {
                EXPECT_TRUE(record->summary.title.ends_with(" updated"))
                    << id << ": " << record->summary.title;
                EXPECT_TRUE(value->view().starts_with("pw2-")) << id;
            }
        }
        // A pushed record has its object in the sync folder (looked at before this side's own run
        // below pushes anything).
        const auto objects = tmp.path() / "sync" / sync::vault_pseudonym(*v) / "objects";
        for (const std::string& id : acked_syncs) {
            bool pushed = false;
            std::error_code absent;
            for (const auto& e : std::filesystem::directory_iterator(objects / id, absent))
                pushed = pushed ||
                         (!e.path().filename().string().starts_with(".") && e.path().extension() == ".json");
            EXPECT_TRUE(pushed) << id;
        }
        EXPECT_GE(events_of(*v, audit::events::record_keys_rotated.type), acked["rotated"]);
        for (const std::string& id : acked_attachments) {
            auto content = attachments::read_blob(*v, id);
            ASSERT_TRUE(content) << id;
            EXPECT_EQ(content->plaintext.size(), 3u * 1024 * 1024 + 17);
        }
        const std::size_t imported = titled(*v, "Imported ");
        EXPECT_EQ(imported % kImportRows, 0u) << imported << " rows of " << kImportRows << "-row imports";
        EXPECT_GE(imported, acked["import"] * kImportRows);
        const std::size_t merged = titled(*v, "Merged ");
        EXPECT_TRUE(merged == 0 || merged == kMergeRows) << merged << " of " << kMergeRows << " merged records";
        if (acked["merge"] > 0) {
            EXPECT_EQ(merged, kMergeRows);
        }
        auto verified = audit::verify(v->conn, v->vault_id, &v->keys.domain(vault::Domain::Audit));
        ASSERT_TRUE(verified);
        EXPECT_TRUE(verified->ok) << "broken at " << verified->firstBrokenSeq.value_or(-1);
        // What the next backup to that folder and the next start do with what a kill left there.
        ASSERT_TRUE(backup::create_backup(*v, tmp.path() / "backups" / "check.qfbackup", SecretString(kBackupPassphrase), kFloor));
        for (int i = 0; i < 4; ++i)  // what the next export of each file does
            files::WholeFileWriter::remove_abandoned(tmp.path() / "exports" / ("export-" + std::to_string(i) + ".bin"));
        sync::LastRun last_run;
        ASSERT_TRUE(sync::sync_now(*v, last_run));
        ASSERT_TRUE(vault::lock(std::move(*v)));
        for (const std::string& path : acked_backups)
            EXPECT_TRUE(backup::open_backup(path, SecretString(kBackupPassphrase))) << path;
        // A restored vault is there whole, opening with the passphrase of its backup, or not at all.
        for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "restored")) {
            if (e.path().filename().string().starts_with(".")) continue;
            std::string restored_with;
            auto restored = open_either(e.path(), restored_with);
            EXPECT_TRUE(restored) << e.path() << ": " << restored.error().message();
            if (restored) {
                ASSERT_TRUE(vault::lock(std::move(*restored)));
            }
        }
        for (const std::string& path : acked_restores) EXPECT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(temporaries_under(tmp.path()), std::vector<std::string>{});
    }
    for (const Step& step : kSteps)
        for (const std::string& kind : step.kinds)
            EXPECT_GT(acked[kind], 0u) << kind << " was never acknowledged";
}

}  // namespace
}  // namespace qf::testing
