/*
 * Converts between bytes and padded Base64 text, accepting on the way back only the exact text
 * that serialize would write. Both directions rest on one alphabet string: encoding indexes it,
 * and decoding uses a table inverted from it at compile time. One template decodes group by group
 * for both ordinary and secret output, and its error texts carry a position that the JSON reader
 * passes on.
 */
#include "crypto/b64.hpp"

#include <array>

namespace qf::b64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet stay at -1, "=" among them, which is how decode notices padding.
// Stopping at 64 leaves out the literal's terminating NUL.
constexpr std::array<int, 256> make_values() {
    std::array<int, 256> v{};
    for (auto& x : v) x = -1;
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = k;
    return v;
}
constexpr auto kValues = make_values();

// The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
int value_of(char c) {
    return kValues[static_cast<unsigned char>(c)];
}

std::string failure(const char* kind, std::size_t position) {
    return std::string("invalid base64: ") + kind + " at " + std::to_string(position);
}

template <class Out>
tl::expected<Out, std::string> decode(std::string_view s) {
    const std::size_t n = s.size();
    // The position is the start of the incomplete group: 10 characters report 8. Empty text passes
    // and decodes to nothing.
    if (n % 4 != 0) return tl::unexpected(failure("invalid length", n / 4 * 4));
    Out out;
    out.reserve(n / 4 * 3);
    for (std::size_t at = 0; at < n; at += 4) {
        int v[4];
        bool full = true;
        for (int j = 0; j < 4; ++j) {
            v[j] = value_of(s[at + static_cast<std::size_t>(j)]);
            if (v[j] < 0) full = false;
        }
        if (full) {
            // Four 6-bit values make 24 bits, cut into three bytes: "TWFu" is 19, 22, 5, 46, which
            // gives 0x4D616E, "Man".
            const std::uint32_t x =
                (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
            const std::size_t o = out.size();
            out.resize(o + 3);
            out[o] = static_cast<std::uint8_t>(x >> 16);
            out[o + 1] = static_cast<std::uint8_t>(x >> 8);
            out[o + 2] = static_cast<std::uint8_t>(x);
            continue;
        }
        // Padding may only end the text: a group with "=" or another non-alphabet character
        // anywhere but in the last group is refused at that character.
        if (at + 4 != n) {
            std::size_t j = 0;
            while (v[j] >= 0) ++j;
            return tl::unexpected(failure("invalid symbol", at + j));
        }
        // The last group with padding: 2 or 3 symbols followed by "=" up to the group's end.
        std::size_t pads = 0;
        while (pads < 4 && s[at + 3 - pads] == '=') ++pads;
        const std::size_t len = 4 - pads;
        // One symbol carries 6 bits, too few for a byte, so "A===" is refused here, as is "====".
        if (len < 2) return tl::unexpected(failure("invalid padding length", at + len));
        for (std::size_t j = 0; j < len; ++j)
            if (v[j] < 0) return tl::unexpected(failure("invalid symbol", at + j));
        const unsigned trail_bits = (6 * len) % 8;  // 4 bits for two symbols, 2 for three
        // Bits that no output byte takes must be zero, so that each value has one text: "TQ=="
        // passes (Q is 16, low four bits clear), "TR==" fails (R is 17).
        if (static_cast<unsigned>(v[len - 1]) & ((1u << trail_bits) - 1))
            return tl::unexpected(failure("non-zero trailing bits", at + len - 1));
        const std::uint32_t x = (static_cast<std::uint32_t>(v[0]) << 18) |
                                (static_cast<std::uint32_t>(v[1]) << 12) |
                                (len == 3 ? static_cast<std::uint32_t>(v[2]) << 6 : 0);
        out.push_back(static_cast<std::uint8_t>(x >> 16));
        if (len == 3) out.push_back(static_cast<std::uint8_t>(x >> 8));
    }
    return out;
}

}  // namespace

std::string serialize(ByteView bytes) {
    // Filled with "=" beforehand, so a short last group only overwrites its symbols: one byte
    // gives four characters, two of them padding.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t k = 0;
    for (; k + 3 <= bytes.size(); k += 3, o += 4) {
        const std::uint32_t x =
            (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
        o[0] = kAlphabet[(x >> 18) & 63];
        o[1] = kAlphabet[(x >> 12) & 63];
        o[2] = kAlphabet[(x >> 6) & 63];
        o[3] = kAlphabet[x & 63];
    }
    const std::size_t rest = bytes.size() - k;
    if (rest) {
        const std::uint32_t x =
            (std::uint32_t{bytes[k]} << 16) | (rest == 2 ? std::uint32_t{bytes[k + 1]} << 8 : 0);
        o[0] = kAlphabet[(x >> 18) & 63];
        o[1] = kAlphabet[(x >> 12) & 63];
        if (rest == 2) o[2] = kAlphabet[(x >> 6) & 63];
    }
    return out;
}

tl::expected<Bytes, std::string> deserialize(std::string_view text) {
    return decode<Bytes>(text);
}
tl::expected<SecretBytes, std::string> deserialize_secret(std::string_view text) {
    return decode<SecretBytes>(text);
}

json::Status read(const json::Value& v, Bytes& out) {
    if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
    auto decoded = deserialize(v.text());
    if (!decoded) return json::custom(std::move(decoded.error()));
    // Assigned only after a full decode, so a failed read leaves `out` as it was.
    out = std::move(*decoded);
    return {};
}

}  // namespace qf::b64
