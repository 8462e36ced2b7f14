/*
 * Turns a stored one-time-password setting, either a bare Base32 secret or an otpauth link, into
 * the code valid at a given time and the seconds it has left. code_at first lets read_setting
 * split the value into secret, digits, period and algorithm, then hands these to totp_at. That
 * step checks the ranges, cleans the secret with normalize_secret, decodes it and derives the
 * digits from an HMAC over the time step. No state is kept between calls, and failures come back
 * as a CryptoError in the result.
 */
#include "crypto/totp.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/base32.hpp"
#include "crypto/mac.hpp"

namespace qf::totp {
namespace {

// The numbers are those read_setting stores: 0 for sha1, 1 for sha256, 2 for sha512. Anything
// other than 0 or 1 selects Sha512.
mac::Hash hash_of(TotpAlgorithm algorithm) noexcept {
    if (algorithm == 0) return mac::Hash::Sha1;
    if (algorithm == 1) return mac::Hash::Sha256;
    return mac::Hash::Sha512;
}

// Only `text` is folded, so `lower` must already be lower case or its capitals can never match.
// Folding covers A-Z alone and does not depend on the locale.
bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with its %XX escapes decoded; none when an escape is cut short or not hexadecimal.
std::optional<SecretString> percent_decoded(std::string_view text) {
    // Each escape shrinks three characters to one, so the input size is enough room for the
    // result.
    SecretString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
        // "%41" has size 3 and gives 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// A decimal number of one to three digits (every valid digits or period value has at most three).
std::optional<std::uint32_t> small_number(std::string_view text) noexcept {
    // The length limit also keeps the sum below from overflowing, as 999 is the largest result.
    // Leading zeros count towards it: "030" gives 30, "0030" is refused.
    if (text.empty() || text.size() > 3) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

CryptoError invalid_link() { return CryptoError::invalid_input("TOTP link is not valid"); }

}  // namespace

// Separators and padding people type or paste into a secret. The test uses the Unicode white space
// property, so a no-break space is dropped as well.
bool is_secret_char(char32_t c) noexcept {
    return c != U'-' && c != U'=' && !u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Drops separators and upper-cases a-z, so "ab cd-ef==" becomes "ABCDEF". Other characters are
// kept rather than dropped, so that a mistyped secret does not quietly turn into a different one.
SecretString normalize_secret(std::string_view text) {
    SecretString out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t pos = 0;
    while (pos < length) {
        const std::int32_t start = pos;
        UChar32 c = 0;
        // Moves pos past the character, or past the ill-formed bytes, in which case c is negative.
        // The bytes from start to pos are therefore the piece just read.
        U8_NEXT(bytes, pos, length, c);
        if (c < 0) {
            // Not UTF-8: keep the bytes, the Base32 decoding refuses them later.
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
            continue;
        }
        if (!is_secret_char(static_cast<char32_t>(c))) continue;
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
        }
    }
    return out;
}

CryptoResult<TotpCode> totp_at(std::string_view secret, std::uint32_t digits, std::uint32_t period,
                               TotpAlgorithm algorithm, std::int64_t time) {
    // These checks also cover values from a link, which read_setting does not range-check. They
    // guarantee a non-zero period for the division and a modulus of at most 100000000, which fits
    // 32 bits.
    if (digits < 6 || digits > 8)
        return tl::unexpected(CryptoError::invalid_input("TOTP digits must be 6-8"));
    if (period < 10 || period > 300) {
        return tl::unexpected(CryptoError::invalid_input("TOTP period must be 10-300s"));
    }
    if (time < 0) return tl::unexpected(CryptoError::invalid_input("time before epoch"));

    const SecretString normalized = normalize_secret(secret);
    // Tested after normalizing, because a secret made only of separators, such as "- -", becomes
    // empty here.
    if (normalized.empty()) return tl::unexpected(CryptoError::invalid_input("empty TOTP secret"));
    // The decoded key is a SecretBytes, so it is overwritten with zeros when released.
    const auto key = base32::decode(normalized);
    if (!key) return tl::unexpected(CryptoError::invalid_input("TOTP secret is not valid base32"));

    // Number of whole periods since the epoch: with period 30, times 30 to 59 all give 1 and so
    // share one code.
    const auto counter = static_cast<std::uint64_t>(time) / period;
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Most significant byte first, as the HMAC message requires: counter 1 becomes seven zero
        // bytes followed by 1.
        message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    auto mac = mac::hmac(hash_of(algorithm), *key, message);
    if (!mac) return tl::unexpected(mac.error());

    // The low four bits of the last MAC byte choose where to read, so offset is 0 to 15 and the
    // last byte read is at most index 18, within even a 20-byte SHA-1 MAC.
    const std::size_t offset = mac->back() & 0x0f;
    // Four bytes, big-endian, with the top bit cleared so that the value stays below 2^31.
    const std::uint32_t value = (static_cast<std::uint32_t>((*mac)[offset] & 0x7f) << 24) |
                                (static_cast<std::uint32_t>((*mac)[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>((*mac)[offset + 2]) << 8) |
                                static_cast<std::uint32_t>((*mac)[offset + 3]);
    std::uint32_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;

    std::string code(digits, '0');
    std::uint32_t rest = value % modulus;
    // Filled from the right for exactly `digits` places, which keeps leading zeros: value
    // 1200004821 with 6 digits leaves 4821 and gives "004821".
    for (std::size_t i = digits; i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);

    // Start of the next period, so the seconds left run from period down to 1, never 0: with
    // period 30, time 59 leaves 1 and time 60 leaves 30.
    const std::uint64_t next = (counter + 1) * period;
    return TotpCode{std::move(code), period,
                    static_cast<std::uint32_t>(next - static_cast<std::uint64_t>(time))};
}

// A value without the otpauth scheme is taken whole as the secret, with the other fields at their
// defaults. Once the scheme matches, a malformed link is an error and never falls back to being a
// secret.
CryptoResult<TotpSetting> read_setting(std::string_view value) {
    constexpr std::string_view scheme = "otpauth://";
    std::size_t begin = 0, end = value.size();
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
    while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t' || value[end - 1] == '\r' ||
                           value[end - 1] == '\n'))
        --end;
    const std::string_view link = value.substr(begin, end - begin);
    if (link.size() < scheme.size() || !equals_ascii_lower(link.substr(0, scheme.size()), scheme))
        return TotpSetting{SecretString(value)};

    std::string_view rest = link.substr(scheme.size());
    // The fragment goes first, so that it cannot end up in the last parameter's value and a '?'
    // inside it is not taken for the query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // The type ends at whichever comes first, so both "totp/label?secret=..." and
    // "totp?secret=..." are accepted. The label is not read.
    const std::size_t type_end = std::min(rest.find('/'), rest.find('?'));
    if (!equals_ascii_lower(rest.substr(0, type_end), "totp")) return tl::unexpected(invalid_link());
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) return tl::unexpected(invalid_link());

    TotpSetting out;
    bool seen[4] = {false, false, false, false};  // secret, digits, period, algorithm
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
        const std::size_t amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        // Splitting happens before decoding, so an escaped "%26" inside a value does not end the
        // parameter.
        params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
        const std::size_t eq = param.find('=');
        const std::string_view key = param.substr(0, eq);
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
        int which = -1;
        if (equals_ascii_lower(key, "secret")) which = 0;
        if (equals_ascii_lower(key, "digits")) which = 1;
        if (equals_ascii_lower(key, "period")) which = 2;
        if (equals_ascii_lower(key, "algorithm")) which = 3;
        // Unknown parameters are skipped before the duplicate and escape checks, so they may
        // repeat or hold broken escapes without spoiling the link.
        if (which < 0) continue;
        // A parameter given twice leaves open which one was meant.
        if (seen[which]) return tl::unexpected(invalid_link());
        seen[which] = true;
        auto decoded = percent_decoded(raw);
        if (!decoded) return tl::unexpected(invalid_link());
        if (which == 0) {
            out.secret = std::move(*decoded);
        } else if (which == 3) {
            if (equals_ascii_lower(decoded->view(), "sha1")) {
                out.algorithm = 0;
            } else if (equals_ascii_lower(decoded->view(), "sha256")) {
                out.algorithm = 1;
            } else if (equals_ascii_lower(decoded->view(), "sha512")) {
                out.algorithm = 2;
            } else {
                return tl::unexpected(invalid_link());
            }
        } else {
            // Only the form is checked here: "digits=5" passes and is refused later by totp_at,
            // while "digits=" fails at once.
            const auto n = small_number(decoded->view());
            if (!n) return tl::unexpected(invalid_link());
            (which == 1 ? out.digits : out.period) = *n;
        }
    }
    // Catches both a link with no secret parameter and one where it is empty.
    if (out.secret.empty()) return tl::unexpected(invalid_link());
    return out;
}

CryptoResult<TotpCode> code_at(std::string_view value, std::int64_t time) {
    auto setting = read_setting(value);
    if (!setting) return tl::unexpected(setting.error());
    return totp_at(setting->secret.view(), setting->digits, setting->period, setting->algorithm, time);
}

}  // namespace qf::totp
