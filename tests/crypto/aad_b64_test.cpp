/*
 * Checks the byte layout of the associated-data context and the behaviour of the Base64 codec.
 * Context tests compare whole buffers with hand-built ones, since a changed layout would stop
 * existing sealed data from opening. The codec tests run random data through serialize,
 * deserialize and the in-place variants and compare them with a plain bit-by-bit encoder defined
 * here. Refusals are checked down to the reported position, so the order of the decoder's checks
 * is pinned as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "base/random.hpp"

namespace qf {
namespace {

// A context is the label followed by key and value for each pair, each preceded by its length in
// four bytes, lowest byte first. With no pairs the label stands alone.
TEST(Aad, EncodesLabelAndLengthPrefixedPairs) {
    const Bytes empty = aad::context({});
    EXPECT_EQ(std::string(as_text(empty)), aad::kLabel);
    EXPECT_EQ(empty.size(), 9u);

    const Bytes one = aad::context({{"a", ""}});
    Bytes expected = to_bytes(aad::kLabel);
    // The pair ("a", "") adds nine bytes: length 1 as 1,0,0,0, then the letter, then length 0 as
    // four zero bytes. An empty value still writes its length.
    for (int b : {1, 0, 0, 0, int{'a'}, 0, 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(one, expected);

    const Bytes raw{0x00, 0xff};
    const Bytes two = aad::context({{"vault", "v"}, {"k", ByteView(raw)}});
    // The label's 9 bytes, then 4+5 for "vault", 4+1 for "v", 4+1 for "k" and 4+2 for the raw
    // value, 34 in total.
    EXPECT_EQ(two.size(), 9u + 4 + 5 + 4 + 1 + 4 + 1 + 4 + 2);
    // The tail is the length 2 and the two raw bytes, which shows that values needn't be text and
    // that a zero byte doesn't end them.
    EXPECT_EQ(Bytes(two.end() - 6, two.end()), (Bytes{2, 0, 0, 0, 0x00, 0xff}));

    // Without length prefixes both sides would join to the same "abc".
    EXPECT_NE(aad::context({{"ab", "c"}}), aad::context({{"a", "bc"}}));
    // Pairs are written in the order given, not sorted, so sealing and opening must list them
    // alike.
    EXPECT_NE(aad::context({{"a", "1"}, {"b", "2"}}), aad::context({{"b", "2"}, {"a", "1"}}));
}

TEST(Base64, RoundTripsEveryLengthPadded) {
    for (std::size_t len = 0; len < 40; ++len) {
        Bytes data(len);
        random::fill(data);
        const std::string text = b64::serialize(data);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = b64::deserialize(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, data);
    }
    EXPECT_EQ(b64::serialize(as_bytes("foobar")), "Zm9vYmFy");  // RFC 4648 section 10
    EXPECT_EQ(b64::serialize(as_bytes("fo")), "Zm8=");
    // These bits split into 62, 63 and 60, which are '+', '/' and '8', so both symbols outside the
    // letters and digits are exercised.
    EXPECT_EQ(b64::serialize(Bytes{0xfb, 0xff}), "+/8=");
}

// Input sits at the front of the buffer that receives the output, and three bytes grow to four.
// With six bytes, writing the first group from the front would overwrite byte 3 before the second
// group had read it.
TEST(Base64, EncodesInPlaceAsIntoAnotherBuffer) {
    // Every remainder of three, and a chunk's size, whose groups run over each other's places.
    for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                  std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{1'048'592}}) {
        SCOPED_TRACE(len);
        Bytes data(len);
        random::fill(data);
        Bytes buffer = data;
        // The added room is filled with 0xAA, so a place the encoder fails to write shows up in
        // the comparison.
        buffer.resize(b64::encoded_size(len), 0xAA);
        b64::encode_in_place(buffer.data(), len);
        EXPECT_EQ(std::string(as_text(buffer)), b64::serialize(data));
    }
}

// Base64 written out bit by bit: the reference for the codec's faster paths.
std::string reference_base64(ByteView data) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Old bits are left to shift out at the top; the mask of 63 keeps them from reaching the
    // output.
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t byte : data) {
        bits = (bits << 8) | byte;
        // At most 4 bits are left over between bytes, so held peaks at 12. For "fo", 0x66 gives 25
        // ('Z') and leaves two bits, then 0x6f gives 38 ('m') and leaves four.
        for (held += 8; held >= 6; held -= 6) out.push_back(alphabet[(bits >> (held - 6)) & 63]);
    }
    // Leftover bits are moved up and filled with zeros: the four ones left from "fo" become 60,
    // '8', and padding then completes "Zm8=".
    if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

TEST(Base64, EveryLengthMatchesTheBitByBitReference) {
    // Past several blocks of the wide paths, and every remainder at their edges.
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 130; ++len) lengths.push_back(len);
    // 999, 1000 and 1001 cover the three remainders of division by three at a larger size.
    for (const std::size_t len : {999u, 1000u, 1001u, 65'537u}) lengths.push_back(len);
    for (const std::size_t len : lengths) {
        SCOPED_TRACE(len);
        Bytes data(len);
        random::fill(data);
        const std::string expected = reference_base64(data);
        EXPECT_EQ(b64::serialize(data), expected);
        Bytes buffer = data;
        buffer.resize(b64::encoded_size(len), 0xAA);
        b64::encode_in_place(buffer.data(), len);
        EXPECT_EQ(std::string(as_text(buffer)), expected);

        auto back = b64::deserialize(expected);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, data);
        std::string text = expected;
        auto* start = reinterpret_cast<std::uint8_t*>(text.data());
        // Source and destination are the same memory, which works because four characters shrink
        // to three bytes. The result is the decoded length; what follows it in the buffer is
        // leftover text, so the comparison stops there.
        auto in_place = b64::decode_into(text, start);
        ASSERT_TRUE(in_place) << in_place.error();
        EXPECT_EQ(Bytes(start, start + *in_place), data);
    }
}

TEST(Base64, EveryByteOutsideTheAlphabetIsRefusedWhereItStands) {
    // A text of several wide blocks; each byte value at each place before the last group.
    Bytes data(150);
    random::fill(data);
    const std::string valid = reference_base64(data);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 150 bytes encode to 200 characters without padding. The last group is left out because '='
    // may be legal there, while at the 196 places tested it is a plain invalid symbol.
    for (std::size_t at = 0; at + 4 < valid.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string text = valid;
            text[at] = static_cast<char>(c);
            auto r = b64::deserialize(text);
            if (alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
                ASSERT_TRUE(r) << at << " " << c;
                // A swapped-in alphabet character is still valid text for different data, so
                // encoding the result must give back the changed text.
                EXPECT_EQ(reference_base64(*r), text) << at << " " << c;
            } else {
                ASSERT_FALSE(r) << at << " " << c;
                EXPECT_EQ(r.error(), "invalid base64: invalid symbol at " + std::to_string(at)) << c;
            }
        }
    }
}

// Pins which fault is named and where. Length is checked before symbols: the text with a newline
// has 9 characters and fails with length at 8, while the 8-character one with a space gets as far
// as the symbol at 4. In "Zm9=" the '9' stands for 61, whose two lowest bits should be zero but
// aren't, so the error points at 2.
TEST(Base64, RefusesNonCanonicalText) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"Zm8", "invalid length at 0"},
        {"Zm9vYmF", "invalid length at 4"},
        {"Zm9vY", "invalid length at 4"},
        {"Zm9v\nYmFy", "invalid length at 8"},
        {"Zm9v YmE", "invalid symbol at 4"},
        {"Zm9-", "invalid symbol at 3"},
        {"Zm9_", "invalid symbol at 3"},
        {"Z=9v", "invalid symbol at 1"},
        {"Zm9vZ===", "invalid padding length at 5"},
        {"====", "invalid padding length at 0"},
        {"AA==AAAA", "invalid symbol at 2"},
        {"Zm8=Zm9v", "invalid symbol at 3"},
        {"Zm9=", "non-zero trailing bits at 2"},
        {"Zm9vZh==", "non-zero trailing bits at 5"},
    };
    for (const auto& c : cases) {
        auto r = b64::deserialize(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), std::string("invalid base64: ") + c.error) << c.text;
    }
    EXPECT_TRUE(b64::deserialize("")->empty());
}

}  // namespace
}  // namespace qf
