// The one clock every timestamp of the system comes from, and the RFC 3339 form they are stored in.
//
// Production code reads `process_clock()` (the system real-time clock). Tests drive time by putting a
// `ManualClock` in its place for the length of a scope:
//   qf::clock::ManualClock fake({1'700'000'000, 500'000'000});
//   qf::clock::ScopedClock use(fake);          // clock::now_rfc3339() == "2023-11-14T22:13:20.5Z"
//   fake.advance(301);                         // ...and now the re-authentication window has passed
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qf::clock {

// A reading of a UTC clock: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds since
// that second (0 to 999,999,999; for times before 1970 the seconds are negative, the nanos not).
struct Reading {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Reading&) const = default;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Reading now() const = 0;
};

// The system real-time clock.
class SystemClock final : public Clock {
  public:
    Reading now() const override;
};

// A clock that stands still until it is set or advanced; safe to use from several threads.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Reading start = {}) : reading_(start) {}
    Reading now() const override;
    void set(Reading r);
    void advance(std::int64_t seconds, std::int64_t nanos = 0);

  private:
    mutable std::mutex mutex_;
    Reading reading_;
};

// The clock the process reads: the system clock unless a ScopedClock is in force.
const Clock& process_clock();

// Makes `clock` the process clock until destroyed (then the previous one is back). Tests only.
class ScopedClock {
  public:
    explicit ScopedClock(const Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    const Clock* previous_;
};

// "YYYY-MM-DDTHH:MM:SS" in UTC, then "." and the sub-second digits with trailing zeros removed
// (1 to 9 digits) only when the nanoseconds are not zero, then "Z".
std::string format_rfc3339(Reading r);

// The process clock as RFC 3339 UTC text, e.g. "2026-01-02T03:04:05.25Z".
std::string now_rfc3339();
// The process clock as whole Unix seconds.
std::int64_t now_unix();
// The calendar date of `r` in the local time zone, "YYYY-MM-DD".
std::string local_date(Reading r);

}  // namespace qf::clock
