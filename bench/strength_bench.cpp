// Cost of one strength estimate after warm-up: a 100-character password mixing words, l33t,
// a date, a keyboard walk and random characters, a short everyday password, and crafted
// 100-character passwords that make the matchers work hardest.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "passwords/strength.hpp"

namespace {

const std::string kLong =
    "Correct7horse!Battery$staple1991-08-17qwertyuiopZq7$kV2!mT9#rW4@xB6&nL1p@ssw0rdSunshine2012abcabc%Qx";
const std::string kShort = "Tr0ub4dor&3";
const std::vector<std::string> kContext{"alice", "alice.walker@example.com", "Quillfern"};

// The first 100 scalar values of `unit` repeated.
std::string repeat_to_100(const std::u32string& unit) {
    std::u32string text;
    while (text.size() < 100) text += unit;
    text.resize(100);
    std::string utf8;
    for (const char32_t c : text) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// Crafted passwords: every l33t character (hundreds of ways to read them), text whose lower case
// is longer than itself (U+0130) or depends on its neighbours (capital sigma), mixes of both, and
// the slowest texts a search over generated passwords found: l33t words among dotted capitals and
// sigmas, and long runs of digits (dates, keypad walks and l33t readings everywhere).
const std::vector<std::pair<std::string, std::string>> kWorstCases{
    {"all l33t", repeat_to_100(U"4@8({[<3691!|70$5+%2")},
    {"dotted I", repeat_to_100(U"\u0130")},
    {"dotted I, sigma, l33t", repeat_to_100(U"\u01304\u03A3@8({[<3691!|70$5+%2")},
    {"l33t words, dotted I, sigma",
     repeat_to_100(U"$ha96y1|@n9u@93d35(r|8e$730p@rd\u0130123654\u0130gr33{e\u03A3tr@n$f3r1789456\u0130"
                   U"1123581321d0{+0r!4n6e73$!t35+3r\u03A3+0r0n7")},
    {"digits", "7797823759960688731768674072053166249567720796880501236969732901016731266322290402378484668475245451"},
};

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

void BM_EstimateWorstCase(benchmark::State& state) {
    const auto& [name, password] = kWorstCases[static_cast<std::size_t>(state.range(0))];
    qf::strength::estimate(password);
    for (auto _ : state) benchmark::DoNotOptimize(qf::strength::estimate(password, kContext));
    state.SetLabel(name);
}
BENCHMARK(BM_EstimateWorstCase)->DenseRange(0, static_cast<int>(kWorstCases.size()) - 1)->Unit(benchmark::kMicrosecond);

}  // namespace
