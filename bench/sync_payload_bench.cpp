// Building and sealing the synchronisation payloads of every record of a vault of 1,000 and of
// 10,000 records (three fields each), as a push of all records does. Each payload reads its own
// record's rows only, so the time per record must not grow with the vault: "ratio_10k_over_1k" is
// the time per record at 10,000 over that at 1,000 (1 is linear growth; a payload that read whole
// tables would make it about 10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_scale.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/sync.hpp"
#include "tests/records/test_vault.hpp"

namespace {

struct Vault {
    qf::testing::TestVault vault;
    std::vector<std::string> ids;

    explicit Vault(std::int64_t records) {
        ids.reserve(static_cast<std::size_t>(records));
        for (std::int64_t i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            ids.push_back(vault.add_record(
                {.title = "Account " + n,
                 .fields = {{.type = "username", .label = "User", .value = "user" + n + "@example.com"},
                            {.type = "password", .label = "Password", .value = "pw-" + n + "-Xq9!", .sensitive = true},
                            {.type = "url", .label = "Web", .value = "https://site" + n + ".example.com/login"}}}));
        }
    }

    // Seconds per record for one pass over every record.
    double pass() {
        auto& v = vault.v();
        const std::string pseudonym = qf::sync::vault_pseudonym(v);
        const qf::Key32& key = v.keys.domain(qf::vault::Domain::Sync);
        const auto start = std::chrono::steady_clock::now();
        for (const auto& id : ids) {
            auto payload = qf::sync::load_record_payload(v, id);
            if (!payload || !*payload) std::abort();
            auto sealed = qf::sync::seal_record_payload(key, pseudonym, id, 1, false, **payload);
            if (!sealed) std::abort();
            benchmark::DoNotOptimize(sealed->payload_hash);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(ids.size());
    }
};

void BM_BuildAndSealPayloads(benchmark::State& state) {
    static Vault small(qf::bench::scaled(1'000)), large(qf::bench::scaled(10'000));
    double sum_small = 0, sum_large = 0;
    for (auto _ : state) {
        sum_small += small.pass();
        sum_large += large.pass();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["us_per_record_1k"] = sum_small / n * 1e6;
    state.counters["us_per_record_10k"] = sum_large / n * 1e6;
    state.counters["ratio_10k_over_1k"] = sum_large / sum_small;
}
BENCHMARK(BM_BuildAndSealPayloads)->Unit(benchmark::kMillisecond)->Iterations(qf::bench::iterations(3));

}  // namespace
