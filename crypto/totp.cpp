#include "crypto/totp.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "base/base32.hpp"
#include "crypto/mac.hpp"

namespace qf::totp {
namespace {

mac::Hash hash_of(TotpAlgorithm algorithm) noexcept {
    if (algorithm == 0) return mac::Hash::Sha1;
    if (algorithm == 1) return mac::Hash::Sha256;
    return mac::Hash::Sha512;
}

}  // namespace

bool is_secret_char(char32_t c) noexcept {
    return c != U'-' && c != U'=' && !u_isUWhiteSpace(static_cast<UChar32>(c));
}

SecretString normalize_secret(std::string_view text) {
    SecretString out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t pos = 0;
    while (pos < length) {
        const std::int32_t start = pos;
        UChar32 c = 0;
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
    if (digits < 6 || digits > 8)
        return tl::unexpected(CryptoError::invalid_input("TOTP digits must be 6-8"));
    if (period < 10 || period > 300) {
        return tl::unexpected(CryptoError::invalid_input("TOTP period must be 10-300s"));
    }
    if (time < 0) return tl::unexpected(CryptoError::invalid_input("time before epoch"));

    const SecretString normalized = normalize_secret(secret);
    if (normalized.empty()) return tl::unexpected(CryptoError::invalid_input("empty TOTP secret"));
    // The decoded key is a SecretBytes, so it is overwritten with zeros when released.
    const auto key = base32::decode(normalized);
    if (!key) return tl::unexpected(CryptoError::invalid_input("TOTP secret is not valid base32"));

    const auto counter = static_cast<std::uint64_t>(time) / period;
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    auto mac = mac::hmac(hash_of(algorithm), *key, message);
    if (!mac) return tl::unexpected(mac.error());

    const std::size_t offset = mac->back() & 0x0f;
    const std::uint32_t value = (static_cast<std::uint32_t>((*mac)[offset] & 0x7f) << 24) |
                                (static_cast<std::uint32_t>((*mac)[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>((*mac)[offset + 2]) << 8) |
                                static_cast<std::uint32_t>((*mac)[offset + 3]);
    std::uint32_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;

    std::string code(digits, '0');
    std::uint32_t rest = value % modulus;
    for (std::size_t i = digits; i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);

    const std::uint64_t next = (counter + 1) * period;
    return TotpCode{std::move(code), period,
                    static_cast<std::uint32_t>(next - static_cast<std::uint64_t>(time))};
}

}  // namespace qf::totp
