// Backup of a vault with 10,000 records and 200 MiB of attachments, the opening of that backup and
// its restore as a new vault, each next to copying the vault's folder with `cp -r` in the same run
// ("vs_cp": the time over cp's, the lower the better; "vs_cp_synced": over cp's followed by
// flushing the copy to the disk, as the backup is before it reports success), with how far the
// memory peak rose above what the process held before ("peak_mib"). The key derivation uses the
// policy's lowest cost here so that its fixed memory (the program's default is 128 MiB) does not
// hide what the operations themselves hold.
//
// BM_BackupOfRecords is the backup as the command makes it: 10,000 records written as the program
// writes them (each with its revision and audit event), the default key derivation, no
// attachments. Its target, measured in the same run: three copies of the vault's folder flushed to
// the disk plus one derivation at the same parameters ("vs_target": the backup's time over that,
// at most 1 meets it), and no memory above the derivation's ("above_kdf_mib": the peak rise less
// the derivation's own rise, measured alone).
//
// BM_RestoreOfRecords restores a backup of 100,000 such records as a new vault: its time over a
// flushed copy of the vault's folder ("vs_cp_synced", at most 3 meets it) and how far the memory
// peak rose above what the process held before ("peak_mib", under 64 meets it). Both restore
// cases also give the memory peak of making the backup they restore ("backup_peak_mib").
//
// Every size and iteration count comes from bench_scale.hpp, so that a smoke run goes through
// each case at a hundredth of its size, once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/files.hpp"
#include "base/memory.hpp"
#include "base/random.hpp"
#include "bench/bench_scale.hpp"
#include "crypto/kdf.hpp"
#include "src/records/records.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/backup.hpp"
#include "tests/records/test_vault.hpp"

namespace {

// The allocator as the program sets it up (src/main.cpp), before any thread is made.
[[maybe_unused]] const bool kAllocatorTuned = [] {
    qf::memory::tune_allocator();
    return true;
}();

const int kRecords = static_cast<int>(qf::bench::scaled(10'000));
const int kManyRecords = static_cast<int>(qf::bench::scaled(100'000));
constexpr int kFiles = 20;
const auto kFileBytes = static_cast<std::size_t>(qf::bench::scaled(10 << 20));  // 20 x 10 MiB = 200 MiB
const auto kIterations = qf::bench::iterations(3);
const qf::KdfParams kLight{"argon2id", 1, 8192, 1, 1};
const qf::SecretString kPass("bench backup passphrase");

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

struct Setup {
    qf::testing::TestVault vault;
    qf::testing::TempDir out;

    Setup() {
        std::string first;
        for (int i = 0; i < kRecords; ++i) {
            const std::string n = std::to_string(i);
            const std::string id = vault.add_record(
                {.title = "Account " + n,
                 .fields = {{.type = "username", .label = "User", .value = "user" + n + "@example.com"},
                            {.type = "password", .label = "Password", .value = "pw-" + n + "-Xq9!", .sensitive = true},
                            {.type = "url", .label = "Web", .value = "https://site" + n + ".example.com/login"}}});
            if (i == 0) first = id;
        }
        const auto source = out.path() / "file.bin";
        {
            std::ofstream f(source, std::ios::binary);
            std::string chunk(std::min<std::size_t>(kFileBytes, 1u << 20), '\0');
            for (std::size_t k = 0; k < kFileBytes / chunk.size(); ++k) {
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + k);
                f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
        }
        for (int i = 0; i < kFiles; ++i)
            if (!qf::attachments::add_attachment(vault.v(), first, source)) std::abort();
        std::filesystem::remove(source);
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

// The references: a plain copy of the vault's folder made in the same run, and the same copy
// flushed to the disk file by file, as the backup is before it reports success.
struct CopyTimes {
    double plain = 0, synced = 0;
    CopyTimes& operator+=(const CopyTimes& o) {
        plain += o.plain;
        synced += o.synced;
        return *this;
    }
};
CopyTimes cp_seconds(const std::filesystem::path& folder, const std::filesystem::path& scratch) {
    CopyTimes out;
    for (bool flush : {false, true}) {
        const auto dest = scratch / "copy";
        std::filesystem::remove_all(dest);
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        std::string cmd = "cp -r '" + folder.string() + "' '" + dest.string() + "'";
        if (flush) cmd += " && find '" + dest.string() + "' -type f -exec sync {} +";
        if (std::system(cmd.c_str()) != 0) std::abort();
        (flush ? out.synced : out.plain) = seconds_since(start);
        std::filesystem::remove_all(dest);
    }
    return out;
}

void BM_CreateBackup(benchmark::State& state) {
    Setup& s = setup();
    const auto dest = s.out.path() / "vault.qfbackup";
    double total = 0;
    CopyTimes reference;
    long peak_kib = 0;
    for (auto _ : state) {
        reference += cp_seconds(s.vault.dir(), s.out.path());
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        auto made = qf::backup::create_backup(s.vault.v(), dest, kPass, kLight);
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
        if (!made) state.SkipWithError("backup failed");
    }
    state.counters["vs_cp"] = total / reference.plain;
    state.counters["vs_cp_synced"] = total / reference.synced;
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_CreateBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_OpenBackup(benchmark::State& state) {
    Setup& s = setup();
    const auto dest = s.out.path() / "vault.qfbackup";
    if (!qf::backup::create_backup(s.vault.v(), dest, kPass, kLight)) std::abort();
    double total = 0;
    CopyTimes reference;
    long peak_kib = 0;
    for (auto _ : state) {
        reference += cp_seconds(s.vault.dir(), s.out.path());
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        {
            auto opened = qf::backup::open_backup(dest, kPass);
            if (!opened) state.SkipWithError("open failed");
        }
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
    }
    state.counters["vs_cp"] = total / reference.plain;
    state.counters["vs_cp_synced"] = total / reference.synced;
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_OpenBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

// Restores a backup of the vault as a new vault, again and again, beside the reference copies.
void measure_restore(benchmark::State& state, qf::testing::TestVault& vault, qf::testing::TempDir& out) {
    const auto archive = out.path() / "restore.qfbackup";
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before_backup_kib = status_kib("VmRSS");
    if (!qf::backup::create_backup(vault.v(), archive, kPass, kLight)) std::abort();
    state.counters["backup_peak_mib"] = static_cast<double>(status_kib("VmHWM") - before_backup_kib) / 1024.0;
    auto opened = qf::backup::open_backup(archive, kPass);
    if (!opened) std::abort();
    double total = 0;
    CopyTimes reference;
    long peak_kib = 0;
    int n = 0;
    for (auto _ : state) {
        reference += cp_seconds(vault.dir(), out.path());
        const auto dest = out.path() / ("restored-" + std::to_string(n++));
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        auto restored = qf::backup::restore_to_new_vault(*opened, dest);
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
        if (!restored) state.SkipWithError("restore failed");
        std::filesystem::remove_all(dest);
    }
    state.counters["vs_cp"] = total / reference.plain;
    state.counters["vs_cp_synced"] = total / reference.synced;
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_RestoreToNew(benchmark::State& state) {
    Setup& s = setup();
    measure_restore(state, s.vault, s.out);
}
BENCHMARK(BM_RestoreToNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

struct RecordsSetup {
    qf::testing::TestVault vault;
    qf::testing::TempDir out;

    explicit RecordsSetup(int records) {
        for (int i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            qf::records::RecordDraft draft{"login", "Account " + n, std::nullopt, false, {}, {}};
            draft.fields.push_back({std::nullopt, "username", "User", qf::SecretString("user" + n + "@example.com"), false, 0});
            draft.fields.push_back({std::nullopt, "password", "Password", qf::SecretString("pw-" + n + "-Xq9!"), true, 1});
            draft.fields.push_back({std::nullopt, "url", "Web", qf::SecretString("https://site" + n + ".example.com/login"), false, 2});
            if (!qf::records::create_record(vault.v(), draft)) std::abort();
        }
    }
};
RecordsSetup& records_setup() {
    static RecordsSetup s(kRecords);
    return s;
}

void BM_BackupOfRecords(benchmark::State& state) {
    RecordsSetup& s = records_setup();
    const auto dest = s.out.path() / "records.qfbackup";
    const qf::KdfParams params = qf::kdf::default_params();
    double total = 0, kdf_total = 0;
    CopyTimes reference;
    long peak_kib = 0, kdf_peak_kib = 0;
    for (auto _ : state) {
        reference += cp_seconds(s.vault.dir(), s.out.path());
        {
            qf::Bytes salt(32);
            qf::random::fill(salt);
            std::ofstream("/proc/self/clear_refs") << "5";
            const long base_kib = status_kib("VmRSS");
            const auto start = std::chrono::steady_clock::now();
            if (!qf::kdf::derive_key(kPass.bytes(), salt, params)) std::abort();
            kdf_total += seconds_since(start);
            kdf_peak_kib = std::max(kdf_peak_kib, status_kib("VmHWM") - base_kib);
        }
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base_kib = status_kib("VmRSS");
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        auto made = qf::backup::create_backup(s.vault.v(), dest, kPass, params);
        total += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - base_kib);
        if (!made) state.SkipWithError("backup failed");
    }
    state.counters["vs_target"] = total / (3 * reference.synced + kdf_total);
    state.counters["vs_cp_synced"] = total / reference.synced;
    state.counters["kdf_share"] = kdf_total / total;
    state.counters["above_kdf_mib"] = static_cast<double>(peak_kib - kdf_peak_kib) / 1024.0;
}
BENCHMARK(BM_BackupOfRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_RestoreOfRecords(benchmark::State& state) {
    static RecordsSetup s(kManyRecords);
    measure_restore(state, s.vault, s.out);
}
BENCHMARK(BM_RestoreOfRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

}  // namespace
