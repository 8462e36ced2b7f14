#include "src/vault/backoff.hpp"
#include "base/clock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "crypto/hashes.hpp"
#include "src/vault/meta.hpp"

#include <utility>

namespace qf::vault {

std::uint32_t unlock_delay_seconds(std::uint32_t failed_attempts) noexcept {
    constexpr std::uint32_t cap = 60;
    if (failed_attempts < 3) return 0;
    const std::uint32_t exponent = failed_attempts - 2;
    const std::uint32_t wait = exponent >= 32 ? std::numeric_limits<std::uint32_t>::max() : (1u << exponent);
    return std::min(wait, cap);
}

namespace {

std::uint32_t to_u32(std::int64_t n) noexcept {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

VaultResult<std::uint32_t> check_unlock_delay(database::Connection& db, std::string_view vault_id) {
    auto counted = meta::failures(db, vault_id);
    if (!counted) return tl::unexpected(counted.error());
    const std::uint32_t attempts = counted->attempts;
    const std::optional<std::string>& last_text = counted->last_failed_at;

    if (attempts < 3) return 0u;
    const std::uint32_t delay = unlock_delay_seconds(attempts);
    if (!last_text) return 0u;
    const std::int64_t last = parse_rfc3339_unix(*last_text).value_or(0);
    const std::int64_t remaining = last + static_cast<std::int64_t>(delay) - clock::now_unix();
    if (remaining <= 0) return 0u;
    // A failure stamped in the future (the clock moved back) must not lock the user out for
    // longer than the schedule itself would.
    return to_u32(std::min<std::int64_t>(remaining, delay));
}

VaultResult<UnlockAttempt> UnlockAttempt::begin(const std::filesystem::path& vault_dir) {
    // Threads of this process queue on the mutex (attempts on different vaults too: they are rare
    // and short once the back-off runs); other processes on the folder's flock. A flock is held
    // per open file, so it also keeps apart two threads that each opened the folder.
    static std::mutex attempts;
    std::unique_lock<std::mutex> held(attempts);
    const int fd = ::open(vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return tl::unexpected(VaultError(ErrorCode::NoVault));
        return tl::unexpected(errors::from_errno(errno));
    }
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) break;
        if (errno == EINTR) continue;
        // A file system without flock: the attempts of this process stay serialised.
        ::close(fd);
        return UnlockAttempt(std::move(held), -1);
    }
    return UnlockAttempt(std::move(held), fd);
}

UnlockAttempt::UnlockAttempt(UnlockAttempt&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

UnlockAttempt::~UnlockAttempt() {
    if (fd_ >= 0) ::close(fd_);  // closing the folder releases its flock
}

VaultResult<std::uint32_t> record_failed_unlock(database::Connection& db, std::string_view vault_id) {
    return meta::count_failed_unlock(db, vault_id, clock::now_rfc3339());
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    // Exactly `width` decimal digits.
    bool digits(std::size_t width, unsigned& out) noexcept {
        if (text_.size() - pos_ < width) return false;
        out = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += width;
        return true;
    }
    bool literal(char c) noexcept {
        return take_if([c](char x) { return x == c; });
    }
    template <class P>
    bool take_if(P p) noexcept {
        if (pos_ < text_.size() && p(text_[pos_])) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool done() const noexcept { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text) noexcept {
    Cursor c(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day))
        return std::nullopt;
    if (!c.take_if([](char x) { return x == 'T' || x == 't'; })) return std::nullopt;
    if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second))
        return std::nullopt;
    if (c.literal('.')) {
        unsigned digit = 0;
        if (!c.digits(1, digit)) return std::nullopt;
        while (c.digits(1, digit)) {
        }
    }
    std::int64_t offset = 0;
    if (!c.take_if([](char x) { return x == 'Z' || x == 'z'; })) {
        const char sign = c.peek();
        unsigned oh = 0, om = 0;
        if (!c.take_if([](char x) { return x == '+' || x == '-'; }) || !c.digits(2, oh) || !c.literal(':') ||
            !c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (!c.done()) return std::nullopt;

    static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > month_days[month - 1] + (month == 2 && leap(year) ? 1u : 0u)) return std::nullopt;
    // 60 is a leap second; it counts as the last second of its minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) second = 59;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace qf::vault
