// Parsing a JSON document, per byte of text, for a few shapes of text: numbers, short strings,
// empty objects and records nested a few levels deep. Reported as ratios: the heap the parse holds
// at its peak and the heap the document keeps, each in bytes per byte of text, and the parse time
// over a memchr scan of the same text in the same run.
//   bench_json_document_bench --benchmark_filter='Numbers/20'   (ten million zeros, 20 MB)
#include <benchmark/benchmark.h>

#include "bench/bench_scale.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "base/json/document.hpp"
#include "tests/base/heap_meter.hpp"

namespace {

namespace heap = qf::testing::heap;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A list of `unit` repeated until the text holds about `megabytes` million bytes.
std::string list_of(std::string_view unit, std::int64_t megabytes) {
    const auto target = static_cast<std::size_t>(megabytes) * 1'000'000;
    std::string text = "[";
    text.reserve(target + unit.size() + 2);
    while (text.size() + unit.size() + 1 < target) {
        if (text.size() > 1) text += ',';
        text += unit;
    }
    return text + "]";
}

constexpr std::string_view kRecord =
    R"({"id":1234,"name":"Item 1234","login":{"username":"user","uris":[{"match":null,"uri":"https://example.org/"}]},)"
    R"("fields":[{"name":"pin","value":"1\u00e934","type":1}],"favorite":false})";

void measure(benchmark::State& state, std::string_view unit) {
    const std::string text = list_of(unit, state.range(0));
    const auto bytes = static_cast<double>(text.size());
    double scan = 0, parse = 0;
    std::size_t peak = 0, kept = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));  // not in the text
        scan += seconds_since(t);

        const heap::Peak mark;
        t = Clock::now();
        auto doc = qf::json::parse(text);
        parse += seconds_since(t);
        if (!doc) {
            state.SkipWithError("the text does not parse");
            return;
        }
        peak = mark.bytes();
        kept = mark.retained();
    }
    state.counters["text_MB"] = bytes / 1e6;
    state.counters["peak_per_byte"] = static_cast<double>(peak) / bytes;
    state.counters["kept_per_byte"] = static_cast<double>(kept) / bytes;
    state.counters["parse_over_memchr"] = parse / scan;
    state.counters["parse_MB_per_s"] = bytes * static_cast<double>(state.iterations()) / parse / 1e6;
}

void BM_Numbers(benchmark::State& state) {
    measure(state, "0");
}
void BM_ShortStrings(benchmark::State& state) {
    measure(state, R"("ab")");
}
void BM_EmptyObjects(benchmark::State& state) {
    measure(state, "{}");
}
void BM_DeepRecords(benchmark::State& state) {
    measure(state, kRecord);
}
BENCHMARK(BM_Numbers)->Arg(qf::bench::scaled(8))->Arg(qf::bench::scaled(20))->Iterations(qf::bench::iterations(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortStrings)->Arg(qf::bench::scaled(8))->Iterations(qf::bench::iterations(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyObjects)->Arg(qf::bench::scaled(8))->Iterations(qf::bench::iterations(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepRecords)->Arg(qf::bench::scaled(8))->Iterations(qf::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
