/*
 * Supplies the current time through one replaceable clock and turns readings into text. The
 * current-time helpers go through an atomic pointer that starts at the system clock and that a
 * ScopedClock swaps for its lifetime. The formatters work on the reading they are given and never
 * consult the clock.
 */
#include "base/clock.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace qf::clock {

Reading SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Reading ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

void ManualClock::set(Reading r) {
    std::lock_guard lock(mutex_);
    reading_ = r;
}

// The nanoseconds are brought back to 0..999,999,999 and whole seconds carried over. Division
// truncates toward zero, so a negative remainder borrows one second: from 200,000,000 ns,
// advancing by -500,000,000 gives total -300,000,000 and carry 0, then 700,000,000 and carry -1.
void ManualClock::advance(std::int64_t seconds, std::int64_t nanos) {
    std::lock_guard lock(mutex_);
    std::int64_t total = static_cast<std::int64_t>(reading_.nanos) + nanos;
    std::int64_t carry = total / 1'000'000'000;
    total %= 1'000'000'000;
    if (total < 0) {
        total += 1'000'000'000;
        --carry;
    }
    reading_.seconds += seconds + carry;
    reading_.nanos = static_cast<std::uint32_t>(total);
}

namespace {
const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};
}  // namespace

const Clock& process_clock() {
    return *g_clock.load(std::memory_order_acquire);
}

// Only the pointer is kept, so `clock` must outlive this object. Nested scopes must end in reverse
// order, or an older pointer is put back over a newer one.
ScopedClock::ScopedClock(const Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() {
    g_clock.store(previous_, std::memory_order_release);
}

std::string format_rfc3339(Reading r) {
    // Days since the epoch to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
    std::int64_t days = r.seconds / 86400;
    std::int64_t secs = r.seconds % 86400;
    // Times before 1970 need rounding down: second -1 gives day 0 and -1 s, corrected to day -1
    // and 86399 s, which is 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Days are counted from 0000-03-01, so a leap day falls at the end of its year. Day 0 gives z
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, and year 369 + 1600 +
    // 1 = 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                            static_cast<long long>(year), static_cast<long long>(month),
                            static_cast<long long>(day), static_cast<long long>(secs / 3600),
                            static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out(buf, static_cast<std::size_t>(len));
    if (r.nanos != 0) {
        char frac[16];
        // Nine padded digits keep the leading zeros: 50,000,000 ns is "050000000", then ".05".
        std::snprintf(frac, sizeof frac, "%09u", static_cast<unsigned>(r.nanos % 1'000'000'000u));
        std::string digits(frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    out += "Z";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(process_clock().now()); }

std::int64_t now_unix() { return process_clock().now().seconds; }

std::string local_date(Reading r) {
    const std::time_t t = static_cast<std::time_t>(r.seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return format_rfc3339(r).substr(0, 10);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

}  // namespace qf::clock
