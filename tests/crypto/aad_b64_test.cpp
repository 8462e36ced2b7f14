#include <gtest/gtest.h>

#include <string>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "base/random.hpp"

namespace qf {
namespace {

TEST(Aad, EncodesLabelAndLengthPrefixedPairs) {
    const Bytes empty = aad::context({});
    EXPECT_EQ(std::string(as_text(empty)), aad::kLabel);
    EXPECT_EQ(empty.size(), 9u);

    const Bytes one = aad::context({{"a", ""}});
    Bytes expected = to_bytes(aad::kLabel);
    for (int b : {1, 0, 0, 0, int{'a'}, 0, 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(one, expected);

    const Bytes raw{0x00, 0xff};
    const Bytes two = aad::context({{"vault", "v"}, {"k", ByteView(raw)}});
    EXPECT_EQ(two.size(), 9u + 4 + 5 + 4 + 1 + 4 + 1 + 4 + 2);
    EXPECT_EQ(Bytes(two.end() - 6, two.end()), (Bytes{2, 0, 0, 0, 0x00, 0xff}));

    EXPECT_NE(aad::context({{"ab", "c"}}), aad::context({{"a", "bc"}}));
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
    EXPECT_EQ(b64::serialize(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, EncodesInPlaceAsIntoAnotherBuffer) {
    // Every remainder of three, and a chunk's size, whose groups run over each other's places.
    for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                  std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{1'048'592}}) {
        SCOPED_TRACE(len);
        Bytes data(len);
        random::fill(data);
        Bytes buffer = data;
        buffer.resize(b64::encoded_size(len), 0xAA);
        b64::encode_in_place(buffer.data(), len);
        EXPECT_EQ(std::string(as_text(buffer)), b64::serialize(data));
    }
}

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
