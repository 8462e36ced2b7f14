// Synchronisation of a vault of 1,000, 10,000 and 100,000 records (three fields each) between two
// devices through a local folder, in process.
//
// BM_FirstSync/N: the push of every record on the first device, then the pull of every record on
// the second. Counters: "push_s" and "pull_s"; "per_record_ratio", the time per record of push +
// pull at this size over that at the next smaller size (1 is linear growth; a run that read the
// whole vault or the whole folder per record would make it about 10); "folder_bytes" (the files'
// lengths in the shared folder), "folder_disk_bytes" (what they and their folders occupy on disk),
// "table_bytes" (the pages of the record tables in the first device's vault) and
// "folder_over_tables" (folder_bytes over table_bytes). From 10,000 records up, when `keepassxc-cli`
// is on the PATH, the same run times a merge of two generated KeePass databases of that many
// entries, every entry changed in the second ("kpxc_merge_s"), and reports "over_kpxc_merge"
// ((push + pull) over that merge; under 1 is faster).
//
// BM_IncrementalSync/N: on the same pair once in step, a run of the second device with nothing to
// do ("noop_ms"), then 10 records edited on the first and the first's push ("edit10_push_ms") and
// the second's pull ("edit10_pull_ms"). The reference measured beside them is one object read
// from the folder ("object_read_ms"); "noop_over_read" is the no-op run over it, and
// "noop_ratio" the no-op run at this size over that at the next smaller size (1 when it does not
// grow with the vault).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_scale.hpp"
#include "src/devices/devices.hpp"
#include "base/b64.hpp"
#include "src/records/records.hpp"
#include "src/rows/rows.hpp"
#include "src/sync/sync.hpp"
#include "tests/records/test_vault.hpp"

namespace {

using qf::testing::require;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void register_device(qf::vault::UnlockedVault& in, const qf::vault::UnlockedVault& device) {
    const qf::DevicePublic pub = device.identity.public_keys();
    auto insert = qf::database::Statement::prepare(
        in.conn, "INSERT INTO devices (id, vault_id, public_signing_key, public_exchange_key, created_at, "
                 "trust_state, is_self) VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00Z', 'trusted', ?5)");
    require(insert, "devices");
    insert->bind_text(1, device.device_id)
        .bind_text(2, in.vault_id)
        .bind_blob(3, pub.signing)
        .bind_blob(4, pub.exchange)
        .bind_int(5, &in == &device ? 1 : 0);
    require(insert->run(), "devices");
}

// The second device: the first's vault row and domain keys, an identity of its own, no records.
struct Peer {
    qf::testing::TempDir dir;
    std::unique_ptr<qf::vault::UnlockedVault> open;

    explicit Peer(qf::testing::TestVault& first) {
        auto db = qf::database::open(dir.path() / "vault.db");
        require(db && qf::database::migrate(*db), "open and migrate");
        for (std::string_view table : {"vault_meta", "domain_keys"}) {
            auto rows = qf::rows::dump_table(first.db(), table);
            require(rows, "dump");
            require(qf::rows::restore_table(*db, table, qf::rows::table_spec(table)->blob_columns, *rows),
                    "restore");
        }
        auto domains = qf::vault::load_domain_keys(*db, first.id(), first.master());
        require(domains, "domain keys");
        open = std::make_unique<qf::vault::UnlockedVault>(
            std::move(*db), first.id(), dir.path(), qf::vault::VaultKeys{first.master().clone(), std::move(*domains)},
            qf::search::SearchIndex{}, qf::uuid::new_v4_string(), qf::DeviceIdentity::generate(), 0);
    }
};

struct FolderBytes {
    double length = 0, disk = 0;
};

FolderBytes folder_bytes(const fs::path& root) {
    FolderBytes out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) out.length += static_cast<double>(st.st_size);
        out.disk += static_cast<double>(st.st_blocks) * 512;
    }
    return out;
}

// The pages of the tables a record's rows live in (and their indexes), as SQLite counts them.
double table_bytes(qf::database::Connection& db) {
    auto st = qf::database::Statement::prepare(
        db, "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name IN ('records', 'record_fields', "
            "'record_tags', 'idx_records_vault', 'idx_records_folder', "
            "'idx_fields_record') OR name LIKE 'sqlite_autoindex_records%' OR "
            "name LIKE 'sqlite_autoindex_record_fields%' OR name LIKE 'sqlite_autoindex_record_tags%'");
    require(st, "dbstat");
    auto row = st->step();
    require(row && *row, "dbstat");
    return static_cast<double>(st->int64(0));
}

// Two devices of one vault of `records` records, both configured on one folder.
struct Pair {
    qf::testing::TestVault a;
    std::unique_ptr<Peer> b;
    qf::testing::TempDir folder;
    std::vector<std::string> ids;
    qf::sync::LastRun last_a, last_b;

    explicit Pair(std::int64_t records) {
        ids.reserve(static_cast<std::size_t>(records));
        for (std::int64_t i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            ids.push_back(a.add_record(
                {.title = "Account " + n,
                 .fields = {{.type = "username", .label = "User", .value = "user" + n + "@example.com"},
                            {.type = "password", .label = "Password", .value = "pw-" + n + "-Xq9!", .sensitive = true},
                            {.type = "url", .label = "Web", .value = "https://site" + n + ".example.com/login"}}}));
        }
        b = std::make_unique<Peer>(a);
        for (qf::vault::UnlockedVault* in : {&a.v(), b->open.get()}) {
            register_device(*in, a.v());
            register_device(*in, *b->open);
        }
        require(qf::sync::configure_local_folder(a.v(), folder.path().string()), "configure a");
        require(qf::sync::configure_local_folder(*b->open, folder.path().string()), "configure b");
    }

    qf::sync::SyncSummary run_a() {
        auto r = qf::sync::sync_now(a.v(), last_a);
        require(r, "sync a");
        return *r;
    }
    qf::sync::SyncSummary run_b() {
        auto r = qf::sync::sync_now(*b->open, last_b);
        require(r, "sync b");
        return *r;
    }
};

// A KeePass 2 XML file of `entries` entries, as `keepassxc-cli import` takes it.
void write_keepass_xml(const fs::path& path, std::int64_t entries, const std::string& tag) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>"
           "<Generator>bench</Generator><DatabaseName>bench</DatabaseName></Meta><Root><Group>"
           "<UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>Root</Name>";
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        qf::Bytes uuid(16, 0);
        for (int j = 0; j < 8; ++j) uuid[15 - j] = static_cast<std::uint8_t>((i + 1) >> (8 * j));
        const std::string b64 = qf::b64::serialize(uuid);
        out << "<Entry><UUID>" << b64 << "</UUID>"
            << "<String><Key>Title</Key><Value>Account " << n << tag << "</Value></String>"
            << "<String><Key>UserName</Key><Value>user" << n << "@example.com</Value></String>"
            << "<String><Key>Password</Key><Value ProtectInMemory=\"True\">pw-" << n << "-Xq9!</Value></String>"
            << "<String><Key>URL</Key><Value>https://site" << n << ".example.com/login</Value></String>"
            << "<Times><LastModificationTime>2026-01-0" << (tag.empty() ? "1" : "2")
            << "T00:00:00Z</LastModificationTime></Times></Entry>";
    }
    out << "</Group></Root></KeePassFile>\n";
}

bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Seconds of `keepassxc-cli merge` of two databases of `entries` entries (the second with every
// entry changed), or 0 when the command is not installed.
double keepassxc_merge_seconds(std::int64_t entries) {
    if (!run_shell("command -v keepassxc-cli >/dev/null 2>&1")) return 0;
    qf::testing::TempDir dir;
    const fs::path d = dir.path();
    write_keepass_xml(d / "a.xml", entries, "");
    write_keepass_xml(d / "b.xml", entries, " changed");
    const std::string pass = "printf 'bench-pass\\nbench-pass\\n' | ";
    for (const char* name : {"a", "b"}) {
        const std::string p = (d / name).string();
        if (!run_shell(pass + "keepassxc-cli import -q -p " + p + ".xml " + p + ".kdbx >/dev/null 2>&1")) return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!run_shell("printf 'bench-pass\\nbench-pass\\n' | keepassxc-cli merge -q -s " + (d / "a.kdbx").string() +
                   " " + (d / "b.kdbx").string() + " >/dev/null 2>&1"))
        return 0;
    return seconds_since(start);
}

// Each size's pair stays for the incremental runs, and each size's figures for the next size's ratio.
std::map<std::int64_t, std::unique_ptr<Pair>> pairs;
std::map<std::int64_t, double> first_sync_per_record, noop_seconds;

void BM_FirstSync(benchmark::State& state) {
    const std::int64_t n = qf::bench::scaled(state.range(0));
    double push = 0, pull = 0;
    FolderBytes bytes;
    double tables = 0;
    for (auto _ : state) {
        pairs.erase(n);
        auto pair = std::make_unique<Pair>(n);
        auto start = std::chrono::steady_clock::now();
        const auto pushed = pair->run_a();
        push = seconds_since(start);
        require(pushed.pushed == static_cast<std::uint32_t>(n), "push");
        start = std::chrono::steady_clock::now();
        const auto pulled = pair->run_b();
        pull = seconds_since(start);
        require(pulled.pulled == static_cast<std::uint32_t>(n), "pull");
        bytes = folder_bytes(pair->folder.path());
        tables = table_bytes(pair->a.db());
        pairs[n] = std::move(pair);
    }
    // The reference is a merge of databases of this size, from 10,000 entries up.
    const double kpxc_merge_s = n >= qf::bench::scaled(10'000) ? keepassxc_merge_seconds(n) : 0;
    state.counters["push_s"] = push;
    state.counters["pull_s"] = pull;
    state.counters["folder_bytes"] = bytes.length;
    state.counters["folder_disk_bytes"] = bytes.disk;
    state.counters["table_bytes"] = tables;
    state.counters["folder_over_tables"] = bytes.length / tables;
    const double per_record = (push + pull) / static_cast<double>(n);
    if (auto smaller = first_sync_per_record.rbegin(); smaller != first_sync_per_record.rend())
        state.counters["per_record_ratio"] = per_record / smaller->second;
    first_sync_per_record[n] = per_record;
    if (kpxc_merge_s > 0) {
        state.counters["kpxc_merge_s"] = kpxc_merge_s;
        state.counters["over_kpxc_merge"] = (push + pull) / kpxc_merge_s;
    }
}
BENCHMARK(BM_FirstSync)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(qf::bench::iterations(1));

void BM_IncrementalSync(benchmark::State& state) {
    const std::int64_t n = qf::bench::scaled(state.range(0));
    auto found = pairs.find(n);
    if (found == pairs.end()) {
        state.SkipWithError("BM_FirstSync of this size did not run");
        return;
    }
    Pair& pair = *found->second;
    double noop = 0, push = 0, pull = 0, read = 0;
    int round = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto idle = pair.run_b();
        noop = seconds_since(start);
        require(idle.pulled == 0 && idle.pushed == 0, "no-op");

        qf::sync::LocalFolderAdapter folder(pair.folder.path());
        const std::string pseudonym = qf::sync::vault_pseudonym(pair.a.v());
        start = std::chrono::steady_clock::now();
        auto object = folder.get_object(pseudonym, pair.ids.front(), 1);
        read = seconds_since(start);
        require(object, "object read");

        ++round;
        const std::size_t edits = std::min<std::size_t>(10, pair.ids.size());
        for (std::size_t i = 0; i < edits; ++i)
            require(qf::records::update_record(
                        pair.a.v(), pair.ids[i * pair.ids.size() / edits],
                        qf::records::RecordDraft{"login", "Edited " + std::to_string(round), std::nullopt, false,
                                                 {qf::records::FieldDraft{std::nullopt, "text", "note",
                                                                          qf::SecretString("round " + std::to_string(round)),
                                                                          false, 0}},
                                                 {}},
                        qf::records::ChangeType::Update),
                    "edit");
        start = std::chrono::steady_clock::now();
        const auto pushed = pair.run_a();
        push = seconds_since(start);
        require(pushed.pushed == edits, "push of the edits");
        start = std::chrono::steady_clock::now();
        const auto pulled = pair.run_b();
        pull = seconds_since(start);
        require(pulled.pulled == edits, "pull of the edits");
    }
    state.counters["noop_ms"] = noop * 1e3;
    state.counters["edit10_push_ms"] = push * 1e3;
    state.counters["edit10_pull_ms"] = pull * 1e3;
    state.counters["object_read_ms"] = read * 1e3;
    state.counters["noop_over_read"] = noop / read;
    if (auto smaller = noop_seconds.rbegin(); smaller != noop_seconds.rend())
        state.counters["noop_ratio"] = noop / smaller->second;
    noop_seconds[n] = noop;
}
BENCHMARK(BM_IncrementalSync)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(qf::bench::iterations(3));

}  // namespace
