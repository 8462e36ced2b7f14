/*
 * Checks HMAC over SHA-1, SHA-256 and SHA-512, and HKDF over SHA-256, against the reference
 * vectors of their RFCs. Each test walks a table whose inputs are spelled out with rep and seq or
 * given as text, and compares the result as lower-case hex. The HKDF test also ties the fixed
 * 32-byte form to the variable-length one and checks the upper limit on output length.
 */
#include "crypto/mac.hpp"

#include <gtest/gtest.h>

#include "tests/crypto/test_hex.hpp"

namespace qf {
namespace {

using mac::Hash;
using test::hex;
using test::unhex;

// The container takes the count first, the reverse of this function's argument order.
Bytes rep(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}
// Both ends are included, so seq(1, 25) gives 25 bytes. The counter is wider than a byte on
// purpose: with last at 0xff, as in seq(0xb0, 0xff), a byte counter would wrap to 0 and the loop
// would never end.
Bytes seq(std::uint8_t first, std::uint8_t last) {
    Bytes out;
    for (unsigned b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// One row of the HMAC table; mac holds the full digest in hex, not a truncated one.
struct HmacCase {
    Hash hash;
    Bytes key, data;
    const char* mac;
};

// RFC 4231 cases 1-4, 6 and 7 (SHA-256 and SHA-512) and RFC 2202 cases 1-4, 6 and 7 (SHA-1).
TEST(Mac, HmacReferenceVectors) {
    const std::string big_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big_data_text =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
        "to "
        "be hashed before being used by the HMAC algorithm.";
    // Key lengths fall on both sides of the hash block size, which is 64 bytes for SHA-1 and
    // SHA-256 and 128 for SHA-512. A shorter key is padded with zeros; a longer one is hashed
    // first. The 131-byte keys exceed both sizes, and the 80-byte keys are enough for SHA-1.
    const HmacCase cases[] = {
        {Hash::Sha256, rep(0x0b, 20), to_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Hash::Sha256, to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Hash::Sha256, rep(0xaa, 20), rep(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Hash::Sha256, seq(1, 25), rep(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Hash::Sha256, rep(0xaa, 131), to_bytes(big_key_text),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Hash::Sha256, rep(0xaa, 131), to_bytes(big_data_text),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {Hash::Sha512, rep(0x0b, 20), to_bytes("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61"
         "f1702e696c203a126854"},
        {Hash::Sha512, to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d"
         "4a6b4b636e070a38bce737"},
        {Hash::Sha512, rep(0xaa, 20), rep(0xdd, 50),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b94"
         "6a337be"
         "e8942674278859e13292fb"},
        {Hash::Sha512, seq(1, 25), rep(0xcd, 50),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f"
         "1974112"
         "0c4f2de2adebeb10a298dd"},
        {Hash::Sha512, rep(0xaa, 131), to_bytes(big_key_text),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f6"
         "3f0aec8b915a985d786598"},
        {Hash::Sha512, rep(0xaa, 131), to_bytes(big_data_text),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134"
         "676fb6d"
         "e0446065c97440fa8c6a58"},
        {Hash::Sha1, rep(0x0b, 20), to_bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Hash::Sha1, to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Hash::Sha1, rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Hash::Sha1, seq(1, 25), rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Hash::Sha1, rep(0xaa, 80), to_bytes(big_key_text), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Hash::Sha1, rep(0xaa, 80),
         to_bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // An empty key and message must still be keyed, not refused.
        {Hash::Sha256, {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        auto got = mac::hmac(c.hash, c.key, c.data);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(hex(*got), c.mac);
        // Ties digest_size to what is really produced, 32 bytes for SHA-256 for example, so the
        // two cannot drift apart.
        EXPECT_EQ(got->size(), mac::digest_size(c.hash));
    }
}

// RFC 5869 test cases 1-3; case 3 has an empty salt and info.
TEST(Mac, HkdfSha256ReferenceVectors) {
    // The table lists the input key material first, as the RFC does, while the functions take the
    // salt first.
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    } const cases[] = {
        {rep(0x0b, 22), seq(0x00, 0x0c), seq(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {seq(0x00, 0x4f), seq(0x60, 0xaf), seq(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "27560"
         "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {rep(0x0b, 22),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The expected text sets the length to ask for: 84 hex digits mean 42 bytes. The second
        // case asks for 82 bytes, which takes three 32-byte blocks with the last one cut short.
        const std::size_t length = std::string_view(c.okm).size() / 2;
        auto okm = mac::hkdf_sha256(c.salt, c.ikm, c.info, length);
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(hex(*okm), c.okm);
        // The 32-byte form is the prefix of the same expansion.
        auto key = mac::hkdf_sha256_key(c.salt, c.ikm, c.info);
        ASSERT_TRUE(key.has_value());
        // Each expected output is longer than 32 bytes, so its first 64 hex digits always cover
        // the whole key.
        EXPECT_EQ(hex(key->view()), std::string_view(c.okm).substr(0, 64));
    }
    // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is the
    // most it can give. One byte more must be refused with an error, not returned short.
    EXPECT_EQ(mac::hkdf_sha256({}, rep(1, 32), {}, 255 * 32 + 1).error(), CryptoError::key_derivation());
}

}  // namespace
}  // namespace qf
