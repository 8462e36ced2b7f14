/*
 * Tests one-time codes from the Base32 secret up to whole field values. totp_at computes a code
 * from explicit parameters and is checked against the RFC tables through code_of, while code_at
 * first reads its parameters from a bare secret or an otpauth link. Other tests cover how secrets
 * are normalized, the order in which bad input is refused, and the strict Base32 decoder beneath.
 * Codes are compared as strings, since leading zeros belong to them.
 */
#include "crypto/totp.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "base/base32.hpp"
#include "tests/crypto/test_hex.hpp"

namespace qf {
namespace {

// The ASCII seeds of RFC 6238 appendix B as unpadded Base32: 20, 32 and 64 bytes.
constexpr const char* SEED_SHA1 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The seeds repeat the digits 1234567890 up to the needed length. Here 32 bytes are 256 bits,
// which take 52 characters of 5 bits, the last carrying one data bit and four zero bits.
constexpr const char* SEED_SHA256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
// 64 bytes are 512 bits, so 103 characters, the last carrying two data bits.
constexpr const char* SEED_SHA512 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

// Turns a refusal into a string too, so an unexpected error appears as a readable mismatch. The
// period comes last here to allow a default, whereas totp_at takes it straight after the digits.
std::string code_of(std::string_view secret, std::uint32_t digits, TotpAlgorithm algorithm, std::int64_t time,
                    std::uint32_t period = 30) {
    auto code = totp::totp_at(secret, digits, period, algorithm, time);
    return code ? code->code : "error: " + code.error().message;
}

TEST(Totp, Rfc6238AppendixB) {
    struct Case {
        std::int64_t time;
        const char *sha1, *sha256, *sha512;
    } const cases[] = {
        {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
    };
    // The algorithm numbers are 0 for SHA-1, 1 for SHA-256 and 2 for SHA-512, each with the seed
    // of its own length. Time 59 falls in step 1, as 59 / 30 rounds down to 1. The last time,
    // 20000000000, does not fit in 32 bits.
    for (const auto& c : cases) {
        EXPECT_EQ(code_of(SEED_SHA1, 8, 0, c.time), c.sha1) << c.time;
        EXPECT_EQ(code_of(SEED_SHA256, 8, 1, c.time), c.sha256) << c.time;
        EXPECT_EQ(code_of(SEED_SHA512, 8, 2, c.time), c.sha512) << c.time;
    }
    // Every algorithm number other than 0 and 1 selects SHA-512.
    EXPECT_EQ(code_of(SEED_SHA512, 8, 77, 59), "90693936");
}

// RFC 4226 appendix D: HOTP of counters 0-9; a time of counter x period selects the counter.
TEST(Totp, Rfc4226Truncation) {
    const char* codes[] = {"755224", "287082", "359152", "969429", "338314",
                           "254676", "287922", "162583", "399871", "520489"};
    for (std::int64_t counter = 0; counter < 10; ++counter) {
        // The first second of a step: counter 3 is time 90.
        EXPECT_EQ(code_of(SEED_SHA1, 6, 0, counter * 30), codes[counter]) << counter;
        // The last second of a 60-second step: counter 3 is time 239, and 239 / 60 still rounds
        // down to 3.
        EXPECT_EQ(code_of(SEED_SHA1, 6, 0, counter * 60 + 59, 60), codes[counter]) << counter;
    }
    // Seven digits of the counter-7 value 82162583, and leading zeros are kept.
    EXPECT_EQ(code_of(SEED_SHA1, 7, 0, 7 * 30), "2162583");
    // The eight-digit code for this time is 07081804; its last six digits start with a zero that
    // must not be lost.
    EXPECT_EQ(code_of(SEED_SHA1, 6, 0, 1111111109), "081804");
}

TEST(Totp, SecondsRemaining) {
    struct Case {
        std::uint32_t period;
        std::int64_t time;
        std::uint32_t remaining;
    } const cases[] = {{30, 0, 30}, {30, 59, 1}, {30, 60, 30}, {30, 61, 29}, {10, 19, 1}, {300, 600, 300}};
    for (const auto& c : cases) {
        auto code = totp::totp_at(SEED_SHA1, 6, c.period, 0, c.time);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(code->seconds_remaining, c.remaining) << c.period << " " << c.time;
        EXPECT_EQ(code->period, c.period);
    }
}

TEST(Totp, SecretSpellingsGiveTheSameCode) {
    const std::string expected = code_of(SEED_SHA1, 6, 0, 1234567890);
    // Lower case, spaces, hyphens, tabs, line breaks and Unicode spaces must all disappear before
    // decoding, as the Base32 decoder itself accepts none of them.
    for (const char* spelling :
         {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
          "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq", "GEZDGNBVGY3TQOJQ\tGEZDGNBV\r\nGY3TQOJQ",
          "GEZDGNBVGY3TQOJQ\u00a0GEZDGNBV\u2028GY3T\u3000QOJQ"}) {
        EXPECT_EQ(code_of(spelling, 6, 0, 1234567890), expected) << spelling;
    }
    // The padded lower-case form of the 32-byte seed, as Base32 encoders usually write it.
    EXPECT_EQ(code_of("gezdgnbvgy3tqojqgezdgnbvgy3tqojqgezdgnbvgy3tqojqgeza====", 8, 1, 59), "46119246");
}

TEST(Totp, NormalizeKeepsEverythingElse) {
    // White space, hyphens and equals signs are removed and ASCII letters raised, but nothing is
    // validated: the accented letter keeps its case and the invalid byte 0xff passes through.
    // Refusing such input is left to the Base32 step.
    EXPECT_EQ(totp::normalize_secret(" ab-c=\u2003d\u00e9\xff ").view(), "ABCD\u00e9\xff");
    // U+0085, the next-line control, counts as Unicode white space and is dropped.
    EXPECT_FALSE(totp::is_secret_char(U'\u0085'));
    EXPECT_FALSE(totp::is_secret_char(U'='));
    EXPECT_TRUE(totp::is_secret_char(U'\u200b'));  // zero-width space is not White_Space
    EXPECT_TRUE(totp::is_secret_char(U'a'));
}

TEST(Totp, RefusalsInOrder) {
    // Rows with several faults show the order: digits, period, time, empty secret, Base32. The
    // first has an empty secret as well as 9 digits, and the digits are reported. " -= \n" is not
    // empty as typed but is once normalized. Seventeen characters cannot be right, since one
    // character beyond a multiple of eight holds only 5 bits, less than a byte.
    struct Case {
        const char* secret;
        std::uint32_t digits, period;
        std::int64_t time;
        const char* error;
    } const cases[] = {
        {"", 9, 30, 0, "TOTP digits must be 6-8"},
        {SEED_SHA1, 5, 30, 0, "TOTP digits must be 6-8"},
        {"", 6, 9, -1, "TOTP period must be 10-300s"},
        {SEED_SHA1, 6, 301, 0, "TOTP period must be 10-300s"},
        {"", 6, 30, -1, "time before epoch"},
        {" -= \n", 6, 30, 0, "empty TOTP secret"},
        {"GEZDGNBVGY3TQOJQG", 6, 30, 0, "TOTP secret is not valid base32"},  // 17 characters
        {"GEZDGNBVGY3TQOJ1", 6, 30, 0, "TOTP secret is not valid base32"},   // "1"
        {"GEZDGNBVGY3TQOJ8", 6, 30, 0, "TOTP secret is not valid base32"},   // "8"
        {"GEZDGNBVGY3TQOJ0", 6, 30, 0, "TOTP secret is not valid base32"},   // "0"
        {"GEZDGNBVGY3TQOJ\u00e9", 6, 30, 0, "TOTP secret is not valid base32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(totp::totp_at(c.secret, c.digits, c.period, 0, c.time).error(),
                  CryptoError::invalid_input(c.error))
            << c.secret;
    }
}

// A field holds a bare secret or an otpauth link; a link's digits, period and algorithm select
// the RFC codes the bare secret would give with those parameters.
TEST(Totp, FieldValuesAndLinks) {
    // Held as std::string so that the links below can be joined with +, which does not work
    // between two C strings.
    const std::string sha1 = SEED_SHA1, sha256 = SEED_SHA256, sha512 = SEED_SHA512;
    // Scheme, type and parameter names match in either case, percent escapes are decoded, and
    // unknown parameters and the fragment are ignored. An unreadable link gives one general error,
    // whether the cause is a missing or repeated secret, a bad number or the hotp type. Numbers
    // that parse but are out of range get the messages of totp_at instead. With period=60, time
    // 119 is step 1, so it shares its code with time 30 at the default period.
    struct Case {
        std::string value;
        std::int64_t time;
        const char* code;  // or the error text
    } const cases[] = {
        {sha1, 30, "287082"},
        {"otpauth://totp/Mail%20with%20code:dave%40example.org?secret=" + sha1 + "&period=30&digits=6&issuer=Mail",
         30, "287082"},
        {"OTPAUTH://TOTP/x?SECRET=" + sha1 + "&Digits=8", 59, "94287082"},
        {"otpauth://totp/?algorithm=sha256&digits=8&secret=" + sha256, 59, "46119246"},
        {"otpauth://totp/x?secret=" + sha512 + "&algorithm=SHA512&digits=8", 59, "90693936"},
        {"otpauth://totp/x?secret=" + sha1 + "&period=60", 119, "287082"},
        {" otpauth://totp/x?secret=gezd%20gnbv%2Dgy3tqojqgezdgnbvgy3tqojq&image=x#frag \n", 30, "287082"},
        {"otpauth://totp?secret=" + sha1, 30, "287082"},
        {"otpauth://hotp/x?secret=" + sha1 + "&counter=1", 30, "TOTP link is not valid"},
        {"otpauth://totp/x", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?issuer=y", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=" + sha1 + "&secret=" + sha256, 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=" + sha1 + "&algorithm=MD5", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=" + sha1 + "&digits=six", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=" + sha1 + "&period=1000000000000", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=AB%2", 30, "TOTP link is not valid"},
        {"otpauth://totp/x?secret=" + sha1 + "&digits=5&encoder=steam", 30, "TOTP digits must be 6-8"},
        {"otpauth://totp/x?secret=" + sha1 + "&period=5", 30, "TOTP period must be 10-300s"},
        {"otpauth://totp/x?secret=NOT-BASE32!", 30, "TOTP secret is not valid base32"},
        {"steam://" + sha1, 30, "TOTP secret is not valid base32"},
    };
    for (const auto& c : cases) {
        // Code and error text share one column, so a row expecting a refusal fails if a code comes
        // back, and the reverse.
        auto code = totp::code_at(c.value, c.time);
        EXPECT_EQ(code ? code->code : code.error().message, c.code) << c.value;
    }
    // A bare value is the secret as it stands, with the defaults.
    struct Setting {
        const char* value;
        const char* secret;
        std::uint32_t digits, period;
        TotpAlgorithm algorithm;
    } const settings[] = {
        {"otpauth://totp/x?secret=ab&digits=7&period=45&algorithm=SHA256", "ab", 7, 45, 1},
        {" jbsw y3dp ", " jbsw y3dp ", 6, 30, 0},
    };
    // read_setting returns the secret as typed: "ab" stays in lower case and the spaces remain, so
    // normalizing happens later, on the way to a code. The second row also fixes the defaults of 6
    // digits, 30 seconds and algorithm 0.
    for (const auto& c : settings) {
        const auto setting = totp::read_setting(c.value);
        ASSERT_TRUE(setting.has_value()) << c.value;
        EXPECT_EQ(setting->secret.view(), c.secret);
        EXPECT_EQ(std::tuple(setting->digits, setting->period, setting->algorithm),
                  std::tuple(c.digits, c.period, c.algorithm));
    }
}

TEST(Totp, Base32IsStrict) {
    // Each character carries 5 bits, and lengths that leave a character without a byte to complete
    // are refused: "MZX" has 15 bits, one byte and 7 over. Set bits in an allowed remainder are
    // ignored, so "MZ" decodes to 66 just as "MY" does. Padding and lower case are refused, so
    // text in those forms must be normalized before it gets here.
    struct Case {
        const char* text;
        const char* hex;  // nullptr: refused
    } const cases[] = {
        {"", ""},          {"MY", "66"},   {"MZXQ", "666f"}, {"MZXW6", "666f6f"}, {"MZXW6YQ", "666f6f62"},
        {"MZ", "66"}, {"MZXR", "666f"},  // unused bits set: ignored
        {"M", nullptr}, {"MZX", nullptr}, {"MZXW6Y", nullptr}, {"MY======", nullptr},
        {"my", nullptr},
    };
    for (const auto& c : cases) {
        const auto bytes = base32::decode(c.text);
        // A null pointer marks a refusal and differs from "", since the empty text is accepted and
        // decodes to no bytes.
        if (c.hex == nullptr) {
            EXPECT_FALSE(bytes.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(bytes.has_value()) << c.text;
        EXPECT_EQ(test::hex(*bytes), c.hex) << c.text;
    }
}

}  // namespace
}  // namespace qf
