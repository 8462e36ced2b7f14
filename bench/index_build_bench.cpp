// Full index build from a vault database of 10,000 and 100,000 records, each with a user name, a
// password, a URL and a note, next to the floor set by the cryptography alone: the same number of
// value opens and key unwraps on one value, so the ratio shows what the database reads and the
// text building add.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench/bench_scale.hpp"
#include "src/search/search.hpp"
#include "tests/records/test_vault.hpp"
#include "src/records/records.hpp"

namespace {

using qf::testing::TestVault;

TestVault& vault_of(std::int64_t records) {
    static std::map<std::int64_t, std::unique_ptr<TestVault>> vaults;
    auto& slot = vaults[records];
    if (slot) return *slot;
    slot = std::make_unique<TestVault>();
    const std::string folder = slot->add_folder("Personal");
    auto tx = qf::database::Transaction::begin(slot->db());
    for (std::int64_t i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        slot->add_record({.title = "Service " + n,
                          .fields = {{.type = "username", .label = "Username", .value = "user" + n + "@example.org"},
                                     {.type = "password", .label = "Password", .value = "pw-" + n, .sensitive = true, .sort = 1},
                                     {.type = "url", .label = "Website", .value = "https://service" + n + ".example", .sort = 2},
                                     {.type = "multiline", .label = "Notes", .value = "Recovery email on file " + n, .sort = 3}},
                          .folder = i % 3 == 0 ? std::optional<std::string>(folder) : std::nullopt,
                          .updated_at = "2026-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z"});
    }
    qf::testing::require(tx->commit(), "commit");
    return *slot;
}

void BM_IndexBuild(benchmark::State& state) {
    TestVault& tv = vault_of(state.range(0));
    for (auto _ : state) {
        auto index = qf::records::build_index(tv.db(), tv.v().keys);
        if (!index || index->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(index);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexBuild)
    ->Arg(qf::bench::scaled(10'000))
    ->Arg(qf::bench::scaled(100'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qf::bench::iterations(5));

// Per record the build opens a title, three labels... : one unwrap and eight value opens.
void BM_CryptoFloor(benchmark::State& state) {
    const qf::Key32 key = qf::Key32::random();
    const qf::Bytes aad = qf::records::title_aad("vault", "record");
    const qf::Bytes sealed = *qf::aead::seal_str(key, aad, "https://service1234.example");
    auto wrapped = qf::keys::wrap_key(key, key, aad);
    const qf::Bytes wrapped_bytes = qf::keys::wrapped_to_bytes(*wrapped);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            auto w = qf::keys::wrapped_from_bytes(wrapped_bytes);
            benchmark::DoNotOptimize(qf::keys::unwrap_key(key, *w, aad));
            for (int k = 0; k < 8; ++k) benchmark::DoNotOptimize(qf::aead::open_str(key, aad, sealed));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CryptoFloor)
    ->Arg(qf::bench::scaled(10'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qf::bench::iterations(5));

}  // namespace
