// The sizes benchmarks run at: as written, or, with QF_BENCH_SMOKE set (as the test script does),
// a hundredth of them and a single iteration, so that every benchmark is built and run through
// in CI without being timed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace qf::bench {

inline bool smoke() {
    const char* v = std::getenv("QF_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// A count of records, rows or bytes: `n`, or n / 100 (at least 1) in a smoke run.
inline std::int64_t scaled(std::int64_t n) { return smoke() ? std::max<std::int64_t>(1, n / 100) : n; }

// A benchmark's fixed iteration count: `n`, or 1 in a smoke run.
inline std::int64_t iterations(std::int64_t n) { return smoke() ? 1 : n; }

}  // namespace qf::bench
