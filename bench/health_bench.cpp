// The health analysis of 10,000 credentials and the local breach check of the same credentials
// against 4,096 generated range files of 1,000 lines each, next to the estimator alone over the
// same passwords and contexts (the floor the analysis cannot go below).
#include <benchmark/benchmark.h>

#include "bench/bench_scale.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "crypto/hashes.hpp"
#include "base/random.hpp"
#include "passwords/strength.hpp"
#include "src/health/health.hpp"
#include "src/search/search.hpp"
#include "tests/records/test_vault.hpp"
#include "src/records/records.hpp"

namespace {

using qf::testing::TestVault;
const int kCredentials = static_cast<int>(qf::bench::scaled(10'000));
const std::size_t kRangeFiles = static_cast<std::size_t>(qf::bench::scaled(4'096));
constexpr int kLinesPerFile = 1'000;

// Must give the same password for the same i on each call, because the vault, the range files and
// the estimator benchmark each work it out again. For i = 13, 102,947 % 100,003 is 2,944, giving
// "Blue2944-otter!13". The ending keeps passwords distinct even where the middle number repeats.
// The product is an int and fits up to i = 271,181.
std::string password_of(int i) {
    return "Blue" + std::to_string(i * 7919 % 100'003) + "-otter!" + std::to_string(i);
}

struct Fixture {
    TestVault vault;
    // Initialised from vault.dir(), so it has to be declared after vault.
    std::filesystem::path dataset = vault.dir() / "dataset";
};

// Built on the first call and shared by the analysis and the breach check. Both call it before
// their timed loop, so the set-up is not in their results.
Fixture& fixture() {
    static std::unique_ptr<Fixture> f;
    if (f) return *f;
    f = std::make_unique<Fixture>();
    // One transaction spans all the inserts, so they are committed once and not record by record.
    auto tx = qf::database::Transaction::begin(f->vault.db());
    for (int i = 0; i < kCredentials; ++i) {
        const std::string n = std::to_string(i);
        f->vault.add_record(
            {.title = "Service " + n,
             .fields = {{.type = "username", .label = "Username", .value = "user" + n},
                        {.type = "password", .label = "Password", .value = password_of(i)},
                        {.type = "url", .label = "Website", .value = "https://service" + n + ".example"}},
             .updated_at = "2025-01-01T00:00:00Z"});
    }
    qf::testing::require(tx->commit(), "commit");
    auto index = qf::records::build_index(f->vault.db(), f->vault.v().keys);
    qf::testing::require(index, "index");
    f->vault.v().index = std::move(*index);

    // The range files of the first passwords' prefixes, each with random suffixes, and every
    // other credential's own suffix at the end of its file.
    std::filesystem::create_directory(f->dataset);
    std::map<std::string, std::string> files;
    // Ends at kRangeFiles distinct prefixes. With about a million possible prefixes few repeat, so
    // the full run stops a little after credential 4,096; later ones have a file only if they
    // share a prefix.
    for (int i = 0; i < kCredentials && files.size() < kRangeFiles; ++i) {
        const std::string h = qf::hashes::sha1_hex_upper(qf::as_bytes(password_of(i)));
        std::string& text = files[h.substr(0, 5)];
        // Two passwords can share a prefix. The second finds the text already filled and adds at
        // most its own line, so the filler is written once per file.
        if (text.empty()) {
            for (int line = 0; line < kLinesPerFile; ++line) {
                qf::Bytes random(18);
                qf::random::fill(random);
                // A SHA-1 in hex has 40 digits: 5 name the file, and the other 35 start the line,
                // followed by a colon, a count and CRLF. The filler is cut to the same 35 digits.
                text +=
                    qf::hashes::blake3_hex(random).substr(0, 35) + ":" + std::to_string(line + 1) + "\r\n";
            }
        }
        // Credential 0 is even, so at least one password is listed; the breach benchmark treats a
        // count of zero as a failure.
        if (i % 2 == 0) text += h.substr(5) + ":42\r\n";
    }
    for (const auto& [prefix, text] : files)
        std::ofstream(f->dataset / (prefix + ".txt"), std::ios::binary) << text;
    return *f;
}

void BM_Analyze(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto report = qf::health::analyze(f.vault.v());
        if (!report || report->totalLogins != static_cast<std::uint32_t>(kCredentials)) state.SkipWithError("analysis failed");
    }
    state.SetItemsProcessed(state.iterations() * kCredentials);
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qf::bench::iterations(3));

void BM_BreachCheckLocal(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto report = qf::health::breach_check_local(f.vault.v(), f.dataset.string());
        if (!report || report->breached == 0) state.SkipWithError("breach check failed");
    }
    state.SetItemsProcessed(state.iterations() * kCredentials);
}
BENCHMARK(BM_BreachCheckLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qf::bench::iterations(3));

void BM_EstimatorFloor(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kCredentials; ++i) {
            const std::string n = std::to_string(i);
            // These strings and the password are built inside the timed loop, so the floor
            // includes that small cost along with the estimates.
            const std::vector<std::string> words{"user" + n, "https://service" + n + ".example",
                                                 "Service " + n};
            benchmark::DoNotOptimize(qf::strength::estimate(password_of(i), words));
        }
    }
    state.SetItemsProcessed(state.iterations() * kCredentials);
}
BENCHMARK(BM_EstimatorFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qf::bench::iterations(3));

}  // namespace
