// Cost of one strength estimate after warm-up: a 100-character password mixing words, l33t,
// a date, a keyboard walk and random characters, and a short everyday password.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/strength.hpp"

namespace {

const std::string kLong =
    "Correct7horse!Battery$staple1991-08-17qwertyuiopZq7$kV2!mT9#rW4@xB6&nL1p@ssw0rdSunshine2012abcabc%Qx";
const std::string kShort = "Tr0ub4dor&3";
const std::vector<std::string> kContext{"alice", "alice.walker@example.com", "Quillfern"};

void BM_EstimateLong(benchmark::State& state) {
    qf::strength::estimate(kLong);  // builds the dictionaries
    for (auto _ : state) benchmark::DoNotOptimize(qf::strength::estimate(kLong, kContext));
    state.SetLabel(std::to_string(kLong.size()) + " characters");
}
BENCHMARK(BM_EstimateLong)->Unit(benchmark::kMicrosecond);

void BM_EstimateShort(benchmark::State& state) {
    qf::strength::estimate(kShort);
    for (auto _ : state) benchmark::DoNotOptimize(qf::strength::estimate(kShort));
}
BENCHMARK(BM_EstimateShort)->Unit(benchmark::kMicrosecond);

}  // namespace
