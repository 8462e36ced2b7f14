#include "base/b64.hpp"

#include <array>

namespace qf::b64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_values() {
    std::array<int, 256> v{};
    for (auto& x : v) x = -1;
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = k;
    return v;
}
constexpr auto kValues = make_values();

int value_of(char c) {
    return kValues[static_cast<unsigned char>(c)];
}

// Each symbol's six bits already shifted to its place in a group of four; a character outside the
// alphabet sets kOutside instead, so one OR of four lookups tells a plain group from the rest.
constexpr std::uint32_t kOutside = 0x01000000;
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = kValues[static_cast<std::size_t>(c)] < 0
                                             ? kOutside
                                             : static_cast<std::uint32_t>(kValues[static_cast<std::size_t>(c)]) << shift;
    return t;
}
constexpr auto kAt0 = make_shifted(18), kAt1 = make_shifted(12), kAt2 = make_shifted(6), kAt3 = make_shifted(0);

// The two symbols of every 12-bit value: four symbols take two lookups.
constexpr std::array<char, 8192> make_pairs() {
    std::array<char, 8192> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}
constexpr auto kPairs = make_pairs();

std::string failure(const char* kind, std::size_t position) {
    return std::string("invalid base64: ") + kind + " at " + std::to_string(position);
}

// The group of four at `at` that is not four alphabet symbols: the padded last group, or an error.
// Writes the group's bytes to `o` and gives how many.
tl::expected<std::size_t, std::string> decode_odd_group(std::string_view s, std::size_t at, std::uint8_t* o) {
    const std::size_t n = s.size();
    int v[4];
    for (int j = 0; j < 4; ++j) v[j] = value_of(s[at + static_cast<std::size_t>(j)]);
    // Padding may only end the text: a group with "=" or another non-alphabet character anywhere
    // but in the last group is refused at that character.
    if (at + 4 != n) {
        std::size_t j = 0;
        while (v[j] >= 0) ++j;
        return tl::unexpected(failure("invalid symbol", at + j));
    }
    // The last group with padding: 2 or 3 symbols followed by "=" up to the group's end.
    std::size_t pads = 0;
    while (pads < 4 && s[at + 3 - pads] == '=') ++pads;
    const std::size_t len = 4 - pads;
    if (len < 2) return tl::unexpected(failure("invalid padding length", at + len));
    for (std::size_t j = 0; j < len; ++j)
        if (v[j] < 0) return tl::unexpected(failure("invalid symbol", at + j));
    const unsigned trail_bits = (6 * len) % 8;  // 4 bits for two symbols, 2 for three
    if (static_cast<unsigned>(v[len - 1]) & ((1u << trail_bits) - 1))
        return tl::unexpected(failure("non-zero trailing bits", at + len - 1));
    const std::uint32_t x = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (len == 3 ? static_cast<std::uint32_t>(v[2]) << 6 : 0);
    o[0] = static_cast<std::uint8_t>(x >> 16);
    if (len == 3) o[1] = static_cast<std::uint8_t>(x >> 8);
    return len - 1;
}

// Writes behind what it reads (3 bytes for every 4 symbols, each group read before it is written),
// so `o` may be where `s` starts.
tl::expected<std::size_t, std::string> decode_to(std::string_view s, std::uint8_t* const start) {
    const std::size_t n = s.size();
    if (n % 4 != 0) return tl::unexpected(failure("invalid length", n / 4 * 4));
    std::uint8_t* o = start;
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t at = 0; at < n; at += 4) {
        const std::uint32_t x = kAt0[in[at]] | kAt1[in[at + 1]] | kAt2[in[at + 2]] | kAt3[in[at + 3]];
        if (!(x & kOutside)) {
            o[0] = static_cast<std::uint8_t>(x >> 16);
            o[1] = static_cast<std::uint8_t>(x >> 8);
            o[2] = static_cast<std::uint8_t>(x);
            o += 3;
            continue;
        }
        auto last = decode_odd_group(s, at, o);
        if (!last) return tl::unexpected(std::move(last.error()));
        o += *last;
    }
    return static_cast<std::size_t>(o - start);
}

template <class Out>
tl::expected<Out, std::string> decode(std::string_view s) {
    if (s.size() % 4 != 0) return tl::unexpected(failure("invalid length", s.size() / 4 * 4));
    Out out(s.size() / 4 * 3);
    auto size = decode_to(s, out.data());
    if (!size) return tl::unexpected(std::move(size.error()));
    out.resize(*size);
    return out;
}

}  // namespace

std::size_t encoded_size(std::size_t bytes) noexcept {
    return (bytes + 2) / 3 * 4;
}

void encode_into(ByteView bytes, char* o) noexcept {
    std::size_t k = 0;
    for (; k + 3 <= bytes.size(); k += 3, o += 4) {
        const std::uint32_t x =
            (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
        const char* hi = &kPairs[2 * (x >> 12)];
        const char* lo = &kPairs[2 * (x & 0xFFF)];
        o[0] = hi[0];
        o[1] = hi[1];
        o[2] = lo[0];
        o[3] = lo[1];
    }
    const std::size_t rest = bytes.size() - k;
    if (rest) {
        const std::uint32_t x =
            (std::uint32_t{bytes[k]} << 16) | (rest == 2 ? std::uint32_t{bytes[k + 1]} << 8 : 0);
        o[0] = kAlphabet[(x >> 18) & 63];
        o[1] = kAlphabet[(x >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(x >> 6) & 63] : '=';
        o[3] = '=';
    }
}

void encode_in_place(std::uint8_t* buffer, std::size_t size) noexcept {
    // Group g is read from 3g and written to 4g: never over a group not yet encoded.
    const std::size_t groups = size / 3, rest = size % 3;
    char* const out = reinterpret_cast<char*>(buffer);
    if (rest) {
        const std::uint8_t* in = buffer + 3 * groups;
        const std::uint32_t x = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        char* o = out + 4 * groups;
        o[0] = kAlphabet[(x >> 18) & 63];
        o[1] = kAlphabet[(x >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(x >> 6) & 63] : '=';
        o[3] = '=';
    }
    for (std::size_t g = groups; g-- > 0;) {
        const std::uint8_t* in = buffer + 3 * g;
        const std::uint32_t x = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const char* hi = &kPairs[2 * (x >> 12)];
        const char* lo = &kPairs[2 * (x & 0xFFF)];
        char* o = out + 4 * g;
        o[0] = hi[0];
        o[1] = hi[1];
        o[2] = lo[0];
        o[3] = lo[1];
    }
}

std::string serialize(ByteView bytes) {
    std::string out(encoded_size(bytes.size()), '=');
    encode_into(bytes, out.data());
    return out;
}

tl::expected<Bytes, std::string> deserialize(std::string_view text) {
    return decode<Bytes>(text);
}
tl::expected<SecretBytes, std::string> deserialize_secret(std::string_view text) {
    return decode<SecretBytes>(text);
}
tl::expected<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out) {
    return decode_to(text, out);
}

json::Status read(const json::Value& v, Bytes& out) {
    if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
    auto decoded = deserialize(v.text());
    if (!decoded) return json::custom(std::move(decoded.error()));
    out = std::move(*decoded);
    return {};
}

}  // namespace qf::b64
