// Record-list query latency at 10,000 and 100,000 records, with an empty, 1-, 3- and 8-character
// query, and the window a keystroke's query reads. Entries are stored directly; their search texts
// are composed as a full build composes them: title, then each field's label and (non-sensitive)
// value, then folder and tag names.
#include <benchmark/benchmark.h>

#include "bench/bench_scale.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/search/search.hpp"

namespace {

using qf::search::ListFilter;
using qf::search::RecordSummary;
using qf::search::SearchIndex;

constexpr std::array<const char*, 16> services{"GitHub", "Gmail",   "Bank of Ferns", "Amazon", "Netflix", "Router",
                                               "Payroll", "Dropbox", "Steam",         "Mastodon", "Wiki",  "Jira",
                                               "Pharmacy", "Library", "Insurance",    "Pension"};
constexpr std::array<const char*, 12> words{"travel", "family", "work",    "shared", "old",   "backup",
                                            "primary", "second", "billing", "admin",  "spare", "personal"};

std::uint64_t next(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
}

std::unique_ptr<SearchIndex> make_index(std::int64_t count) {
    auto index = std::make_unique<SearchIndex>();
    std::uint64_t rng = 42;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const char* service = services[next(rng) % services.size()];
        RecordSummary s;
        s.id = "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
        s.recordType = "login";
        s.title = std::string(service) + " " + words[next(rng) % words.size()] + " " + n;
        std::string username = "user" + n + "@example.org";
        std::string url = "https://" + std::string(service) + ".example.com/login";
        s.subtitle = username;
        s.archived = next(rng) % 20 == 0;
        s.trashed = next(rng) % 50 == 0;
        s.favourite = next(rng) % 10 == 0;
        // Many records share an update time (imports, bulk edits), so the title tie-break is exercised.
        s.createdAt = "2026-01-01T00:00:00Z";
        s.updatedAt = "2026-" + std::string(1, static_cast<char>('0' + next(rng) % 2)) + "1-1" +
                      std::to_string(next(rng) % 10) + "T12:00:00Z";
        const std::string note = std::string(words[next(rng) % words.size()]) + " account, renewed yearly; " +
                                 words[next(rng) % words.size()] + " " + words[next(rng) % words.size()];
        const std::string text = s.title + " Username " + username + " Password Website " + url + " Notes " +
                                 note + " Personal";
        index->upsert(std::move(s), text);
    }
    return index;
}

SearchIndex& index_of(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<SearchIndex>> cache;
    auto& slot = cache[count];
    if (!slot) slot = make_index(count);
    return *slot;
}

constexpr std::array<const char*, 4> queries{"", "g", "bnk", "amazon 4"};

void set_label(benchmark::State& state, const std::vector<RecordSummary>& results) {
    state.SetLabel("query \"" + std::string(queries[state.range(1)]) + "\", " + std::to_string(results.size()) +
                   " results");
}

// The query as the record list uses it: ranked copies of the summaries.
void BM_Query(benchmark::State& state) {
    const SearchIndex& index = index_of(state.range(0));
    ListFilter filter;
    filter.query = queries[state.range(1)];
    std::vector<RecordSummary> results;
    for (auto _ : state) {
        results = index.query(filter);
        benchmark::DoNotOptimize(results.data());
    }
    set_label(state, results);
}

// The same ranking without copying the summaries.
void BM_QueryRefs(benchmark::State& state) {
    const SearchIndex& index = index_of(state.range(0));
    ListFilter filter;
    filter.query = queries[state.range(1)];
    for (auto _ : state) {
        auto results = index.query_refs(filter);
        benchmark::DoNotOptimize(results.data());
    }
}

// The first query after a record changed: the index re-derives its ranking order once.
void BM_QueryAfterChange(benchmark::State& state) {
    SearchIndex& index = index_of(state.range(0));
    ListFilter filter;
    filter.query = queries[state.range(1)];
    RecordSummary changed = index.docs().front().summary;
    std::string text = index.docs().front().text;
    for (auto _ : state) {
        index.upsert(changed, text);
        auto results = index.query_refs(filter);
        benchmark::DoNotOptimize(results.data());
    }
}

// The window the record list reads for a keystroke (its first 120 rows) when the query starts
// afresh (argument 1 = 0: first letters that never narrow one another) and when it narrows the
// last one letter by letter (1: "g", "gm", ..., "gmail").
// over_floor = the query's time over one memchr pass over every entry's text, timed in the same run:
// the least a scan of the whole index can cost.
void BM_QueryWindow(benchmark::State& state) {
    const SearchIndex& index = index_of(state.range(0));
    const bool narrowing = state.range(1) == 1;
    const std::array<const char*, 5> fresh{"g", "b", "a", "n", "r"};
    const std::array<const char*, 5> narrow{"g", "gm", "gma", "gmai", "gmail"};
    const auto& sequence = narrowing ? narrow : fresh;
    using clock = std::chrono::steady_clock;
    double floor_s = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = clock::now();
        std::size_t found = 0;
        for (const auto& doc : index.docs()) found += std::memchr(doc.text.data(), '\x01', doc.text.size()) != nullptr;
        benchmark::DoNotOptimize(found);
        floor_s = std::min(floor_s, std::chrono::duration<double>(clock::now() - start).count());
    }
    double total_s = 0;
    std::size_t queries_run = 0;
    for (auto _ : state) {
        for (const char* q : sequence) {
            ListFilter filter;
            filter.query = q;
            const auto start = clock::now();
            auto window = index.query_window(filter, 0, 120, std::nullopt);
            total_s += std::chrono::duration<double>(clock::now() - start).count();
            ++queries_run;
            benchmark::DoNotOptimize(window.items.data());
        }
    }
    const double per_query_s = total_s / static_cast<double>(std::max<std::size_t>(queries_run, 1));
    state.counters["query_ms"] = per_query_s * 1e3;
    state.counters["floor_ms"] = floor_s * 1e3;
    state.counters["over_floor"] = floor_s > 0 ? per_query_s / floor_s : 0;
}

void sizes_and_queries(benchmark::internal::Benchmark* b) {
    for (std::int64_t count : {qf::bench::scaled(10'000), qf::bench::scaled(100'000)}) {
        for (std::int64_t q = 0; q < static_cast<std::int64_t>(queries.size()); ++q) b->Args({count, q});
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Query)->Apply(sizes_and_queries);
BENCHMARK(BM_QueryRefs)->Apply(sizes_and_queries);
BENCHMARK(BM_QueryAfterChange)->Apply(sizes_and_queries);
BENCHMARK(BM_QueryWindow)
    ->ArgsProduct({{qf::bench::scaled(10'000), qf::bench::scaled(100'000)}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
