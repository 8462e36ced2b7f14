/*
 * Checks the BLAKE3 and SHA-1 helpers and the RFC 3339 clock text against known values. BLAKE3 is
 * compared with a JSON vector file read through slurp and, where it is installed, with the b3sum
 * tool. The formatting test hands readings straight to the formatter, while the last test installs
 * a manual clock for one block, moves it, and then confirms that the system clock is back.
 */
#include "crypto/hashes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.hpp"
#include "base/json/document.hpp"

namespace qf {
namespace {

// A file that cannot be opened comes back as an empty string, not as an error, so the caller has
// to check what it parses from the result.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Hashes, Blake3MatchesTheOfficialVectors) {
    auto doc = json::parse(slurp(std::string(QF_REPO_TESTDATA_DIR) + "/blake3_test_vectors.json"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    const std::string key_text(doc->root().find("key")->text());
    // The key is the text's own bytes, not hex, and must be exactly the 32 bytes a Key32 holds.
    ASSERT_EQ(key_text.size(), 32u);
    const Key32 key = Key32::from_span(as_bytes(key_text));
    const auto& cases = doc->root().find("cases")->items();
    // Without this floor, an empty or cut-down vector list would let the loop below pass without
    // testing anything.
    ASSERT_GT(cases.size(), 30u);
    for (const auto& c : cases) {
        const auto len = c.find("input_len")->as_u64();
        Bytes input(len);
        // The inputs count 0 to 250 and start over, so byte 250 is 250 and byte 251 is 0 again.
        for (std::size_t k = 0; k < len; ++k) input[k] = static_cast<std::uint8_t>(k % 251);
        // Only 64 hex digits, the 32-byte default digest, are compared; BLAKE3's longer outputs
        // begin with that same digest.
        EXPECT_EQ(hashes::blake3_hex(input), c.find("hash")->text().substr(0, 64)) << len;
        EXPECT_EQ(hashes::keyed_fingerprint(key, input), c.find("keyed_hash")->text().substr(0, 64)) << len;
    }
    EXPECT_EQ(hashes::blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_NE(hashes::keyed_fingerprint(Key32::random(), as_bytes("x")),
              hashes::keyed_fingerprint(key, as_bytes("x")));
}

TEST(Hashes, Blake3AgreesWithB3sum) {
    // printf adds no newline, so exactly the nine letters are hashed. Errors are discarded, so a
    // missing tool shows up as empty output, which skips the test.
    FILE* p = popen("printf 'quillfern' | b3sum --no-names 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    const std::string out(fgets(buf, sizeof buf, p) ? buf : "");
    pclose(p);
    if (out.empty()) GTEST_SKIP() << "b3sum is not installed";
    EXPECT_EQ(hashes::blake3_hex(as_bytes("quillfern")), out.substr(0, 64));
}

TEST(Hashes, Sha1IsUpperCaseHex) {
    // FIPS 180-4 examples.
    EXPECT_EQ(hashes::sha1_hex_upper(as_bytes("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // At 56 bytes the message leaves no room for the padding and length in its 64-byte block, so
    // this covers the two-block path.
    EXPECT_EQ(hashes::sha1_hex_upper(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    EXPECT_EQ(hashes::sha1_hex_upper({}), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Clock, FormatsRfc3339WithTrimmedFraction) {
    struct Case {
        clock::Reading reading;
        const char* text;
    };
    // Trailing zeros of the nanoseconds are dropped, and the dot with them when nothing is left:
    // 500'000'000 gives ".5", while 1 needs all nine digits. The rows also cover a leap day in a
    // century year and a second before the epoch.
    const Case cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{1'700'000'000, 0}, "2023-11-14T22:13:20Z"},
        {{1'700'000'000, 500'000'000}, "2023-11-14T22:13:20.5Z"},
        {{1'700'000'000, 123'456'000}, "2023-11-14T22:13:20.123456Z"},
        {{1'700'000'000, 1}, "2023-11-14T22:13:20.000000001Z"},
        {{1'700'000'000, 999'999'999}, "2023-11-14T22:13:20.999999999Z"},
        {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
        {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(clock::format_rfc3339(c.reading), c.text);
}

TEST(Clock, NowReadsTheProcessClockWhichTestsCanDrive) {
    clock::ManualClock fake({1'700'000'000, 999'000'000});
    {
        // The replacement lasts until the end of this block, so the checks after it see the system
        // clock.
        clock::ScopedClock use(fake);
        EXPECT_EQ(clock::now_unix(), 1'700'000'000);
        EXPECT_EQ(clock::now_rfc3339(), "2023-11-14T22:13:20.999Z");
        // 999 ms plus 1 ms must carry into the seconds and leave no fraction.
        fake.advance(0, 1'000'000);
        EXPECT_EQ(clock::now_rfc3339(), "2023-11-14T22:13:21Z");
        // From 1'700'000'001 s, going back 2.5 s gives 1'699'999'998.5, so the nanoseconds have to
        // borrow from the seconds.
        fake.advance(-2, -500'000'000);
        EXPECT_EQ(clock::now_rfc3339(), "2023-11-14T22:13:18.5Z");
        EXPECT_EQ(clock::now_unix(), 1'699'999'998);
    }
    // Back on the system clock: a plausible present, in the stored form.
    EXPECT_GT(clock::now_unix(), 1'700'000'000);
    const std::string now = clock::now_rfc3339();
    EXPECT_EQ(now.substr(0, 2), "20");
    EXPECT_EQ(now.back(), 'Z');
    // Twenty characters is the length without a fraction; the system clock may add one.
    EXPECT_GE(now.size(), 20u);
}

}  // namespace
}  // namespace qf
