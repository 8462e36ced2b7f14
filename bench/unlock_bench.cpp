// Unlocking a vault of 10,000 and of 100,000 records with the default key derivation, against one Argon2id
// derivation at the same parameters measured in the same run. The counter "ratio" is unlock time
// over derivation time: everything unlock does besides the derivation (domain keys, own device,
// audit, trash expiry, the index build over every record) is what lifts it above 1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_scale.hpp"
#include "crypto/kdf.hpp"
#include "crypto/keys.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "src/records/store.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "src/records/records.hpp"

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";
// Records as the record store writes them: a sealed title, a wrapped content key, and four fields
// (user name, password, URL, note) sealed under it.
void add_records(qf::vault::UnlockedVault& v, int records) {
    auto tx = qf::database::Transaction::begin(v.conn);
    const std::string at = "2026-01-01T00:00:00Z";
    for (int i = 0; i < records; ++i) {
        const std::string rid = qf::uuid::new_v4_string();
        const qf::Key32 content = qf::Key32::random();
        qf::records::StoredRecord row;
        row.id = rid;
        row.columns.record_type = "login";
        row.columns.title_enc = *qf::records::seal_title(v.keys, v.vault_id, rid, "Account " + std::to_string(i));
        row.columns.created_at = at;
        row.columns.updated_at = at;
        row.wrapped_key = *qf::records::wrap_content_key(v.keys, v.vault_id, rid, content);
        row.sync_state = "local";
        const struct {
            const char* type;
            const char* label;
            std::string value;
            bool sensitive;
        } fields[] = {{"username", "Username", "user" + std::to_string(i) + "@example.com", false},
                      {"password", "Password", "pw-" + qf::uuid::new_v4_string(), true},
                      {"url", "Website", "https://site" + std::to_string(i) + ".example", false},
                      {"notes", "Notes", "a short note about account " + std::to_string(i), false}};
        for (int k = 0; k < 4; ++k) {
            const qf::records::FieldDraft draft{std::nullopt,     fields[k].type,      fields[k].label,
                                                qf::SecretString(fields[k].value), fields[k].sensitive, k};
            auto sealed = qf::records::seal_field(content, v.vault_id, rid, draft, at);
            if (!sealed) std::abort();
            row.fields.push_back(std::move(*sealed));
        }
        if (!qf::records::insert_record(v.conn, v.vault_id, row)) std::abort();
    }
    if (!tx->commit()) std::abort();
}

std::map<int, std::filesystem::path>& vault_dirs() {
    static std::map<int, std::filesystem::path> dirs;
    return dirs;
}

const std::filesystem::path& vault_dir(int records) {
    auto& dirs = vault_dirs();
    if (auto it = dirs.find(records); it != dirs.end()) return it->second;
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path d = std::filesystem::path(pattern) / "vault";
    {
        auto v = qf::session::create_vault(d, "Bench", kPassphrase, qf::kdf::default_params());
        if (!v) std::abort();
        add_records(*v, records);
    }
    if (dirs.empty()) {
        std::atexit([] {
            for (const auto& [n, dir] : vault_dirs()) std::filesystem::remove_all(dir.parent_path());
        });
    }
    return dirs.emplace(records, d).first->second;
}

// Resident memory of this process, MiB.
double resident_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long pages = 0, resident = 0;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UnlockOverArgon2id(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const std::filesystem::path& dir = vault_dir(records);
    qf::Bytes salt(32);
    qf::random::fill(salt);
    double derive = 0, unlock = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto key = qf::kdf::derive_key(qf::as_bytes(kPassphrase), salt, qf::kdf::default_params());
        derive += seconds_since(t0);
        if (!key) state.SkipWithError("derivation failed");

        t0 = std::chrono::steady_clock::now();
        auto v = qf::session::unlock(dir, kPassphrase);
        unlock += seconds_since(t0);
        // Releasing the vault (closing the connection folds the log into the file) is not unlock time.
        if (!v || v->index.size() != static_cast<std::size_t>(records)) state.SkipWithError("unlock failed");
    }
    const double n = static_cast<double>(state.iterations());
    // Resident memory with the vault open and after it is locked again.
    const double before = resident_mib();
    {
        auto v = qf::session::unlock(dir, kPassphrase);
        if (!v) state.SkipWithError("unlock failed");
        state.counters["rss_unlocked_mib"] = resident_mib();
        if (v) (void)qf::vault::lock(std::move(*v));
    }
    state.counters["rss_before_mib"] = before;
    state.counters["rss_locked_mib"] = resident_mib();
    state.counters["argon2id_ms"] = derive / n * 1e3;
    state.counters["unlock_ms"] = unlock / n * 1e3;
    state.counters["ratio"] = unlock / derive;
}
BENCHMARK(BM_UnlockOverArgon2id)
    ->Arg(qf::bench::scaled(10'000))
    ->Arg(qf::bench::scaled(100'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qf::bench::iterations(5));

}  // namespace

namespace {

// The largest part of unlock besides the derivation: the full index build over every record of the
// vault's file, as unlock builds it.
void BM_IndexBuildAtUnlock(benchmark::State& state) {
    auto v = qf::session::unlock(vault_dir(static_cast<int>(state.range(0))), kPassphrase);
    if (!v) {
        state.SkipWithError("unlock failed");
        return;
    }
    for (auto _ : state) {
        auto index = qf::records::build_index(v->conn, v->keys);
        if (!index) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(index->size());
    }
}
BENCHMARK(BM_IndexBuildAtUnlock)
    ->Arg(qf::bench::scaled(10'000))
    ->Arg(qf::bench::scaled(100'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qf::bench::iterations(5));

}  // namespace
