#include "base/b64.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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


// Large texts (the chunks of attachments, a megabyte each) go 24 bytes to 32 symbols at a time
// where the processor has AVX2; what is left over, and every text elsewhere, goes the plain way.
#if defined(__x86_64__)
bool have_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The 24 bytes at `in` (28 readable) as 32 symbols at `out`. Each 32-bit lane takes three bytes as
// [b1 b0 b2 b1], from which two multiplications pick the four 6-bit values into the lane's bytes;
// each value then gets the offset of its range of the alphabet.
__attribute__((target("avx2"))) inline void encode_block_avx2(const std::uint8_t* in, char* out) noexcept {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    __m256i v = _mm256_set_m128i(hi, lo);
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(ac, bd);
    // 0..25 -> 'A', 26..51 -> 'a', 52..61 -> '0', 62 -> '+', 63 -> '/'.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// Blocks [0, blocks) of 24 bytes from `in` to `out`, the last first when `backwards` (in place:
// block k is read from 24k..24k+28 and written to 32k..32k+32, after every block above it, which
// leaves the bytes of the blocks below it untouched).
__attribute__((target("avx2"))) void encode_blocks_avx2(const std::uint8_t* in, char* out, std::size_t blocks,
                                                          bool backwards) noexcept {
    if (backwards) {
        for (std::size_t k = blocks; k-- > 0;) encode_block_avx2(in + 24 * k, out + 32 * k);
    } else {
        for (std::size_t k = 0; k < blocks; ++k) encode_block_avx2(in + 24 * k, out + 32 * k);
    }
}

// Decodes the 32 symbols at `in` into 24 bytes at `out` (32 written); false, with nothing written,
// when one of them is outside the alphabet (padding included).
__attribute__((target("avx2"))) inline bool decode_block_avx2(const std::uint8_t* in, std::uint8_t* out) noexcept {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // A symbol is in the alphabet when the class of its low nibble and that of its high nibble
    // share no bit; the high nibble (and '/') then names the offset back to its value.
    const __m256i lo_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                                0x1B, 0x1B, 0x1B, 0x1A,  //
                                                0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                                0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i hi_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10,  //
                                                0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10);
    const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lo_classes, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(hi_classes, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return false;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, mask_2f);
    __m256i v = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, hi_nibbles)));
    // Four 6-bit values to three bytes per 32-bit lane, then the lanes' bytes packed together.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    return true;
}

// Decodes whole blocks of 32 symbols from `in` to `out` (which may be `in`: each block is written
// behind where it was read) while the text has more after them; the symbols decoded. The block
// holding a symbol outside the alphabet, and the rest, are left to the plain decoder.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const std::uint8_t* in, std::size_t size,
                                                                 std::uint8_t* out) noexcept {
    std::size_t at = 0;
    // A block writes 32 bytes for its 24: only while 12 more symbols follow it, so that the 8 past
    // its bytes stay within the room for the text's bytes (and, in place, over symbols read).
    for (; at + 44 <= size; at += 32, out += 24)
        if (!decode_block_avx2(in + at, out)) break;
    return at;
}
#endif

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
    std::size_t at = 0;
#if defined(__x86_64__)
    if (have_avx2()) {
        at = decode_blocks_avx2(in, n, o);
        o += at / 4 * 3;
    }
#endif
    for (; at < n; at += 4) {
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
#if defined(__x86_64__)
    // Each block reads 4 bytes past its 24.
    if (bytes.size() >= 28 && have_avx2()) {
        const std::size_t blocks = (bytes.size() - 4) / 24;
        encode_blocks_avx2(bytes.data(), o, blocks, false);
        k = 24 * blocks;
        o += 32 * blocks;
    }
#endif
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
    // Whole blocks of eight groups from the start; every block reads 4 bytes past its own, which
    // lie inside the buffer and are never written before that block is read.
    std::size_t first = 0;
#if defined(__x86_64__)
    const std::size_t blocks = groups / 8;
    if (blocks > 0 && have_avx2()) first = 8 * blocks;
#endif
    for (std::size_t g = groups; g-- > first;) {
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
#if defined(__x86_64__)
    if (first > 0) encode_blocks_avx2(buffer, out, blocks, true);
#endif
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
