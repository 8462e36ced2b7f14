/*
 * Tests wrapping one 32-byte key under another, unwrapping it, and the JSON bytes a wrapped key is
 * stored as. The associated data from record_aad takes part in both directions, so a wrapped key
 * opens only with the context it was made with. The refusal tests start from a good wrapped key
 * and change one part at a time, so that each error can come from just one cause.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aad.hpp"
#include "base/clock.hpp"

namespace qf {
namespace {

// Contexts differ only in the record name, so "r1" against "r2" tests the binding to a record and
// nothing else.
Bytes record_aad(std::string_view record) {
    return aad::context({{"vault", "v1"}, {"record_key", record}});
}

TEST(Keys, WrapsWithFreshNoncesAndUnwrapsToTheSameKey) {
    // created_at is read from the process clock, so fixing the clock makes it predictable; 250 ms
    // is written as ".25".
    clock::ManualClock fake({1'700'000'000, 250'000'000});
    clock::ScopedClock use(fake);
    const Key32 kek = Key32::random(), key = Key32::random();
    auto a = keys::wrap_key(kek, key, record_aad("r1"));
    auto b = keys::wrap_key(kek, key, record_aad("r1"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->v, 1);
    EXPECT_EQ(a->alg, "xchacha20poly1305");
    EXPECT_EQ(a->created_at, "2023-11-14T22:13:20.25Z");
    // Equal inputs must still give different blobs, and both must open.
    EXPECT_NE(a->sealed, b->sealed);
    EXPECT_TRUE(keys::unwrap_key(kek, *a, record_aad("r1"))->ct_eq(key));
    EXPECT_TRUE(keys::unwrap_key(kek, *b, record_aad("r1"))->ct_eq(key));

    // The byte form round-trips; the array form reads the same.
    const Bytes bytes = keys::wrapped_to_bytes(*a);
    const std::string text(as_text(bytes));
    // rfind at position 0 acts as a prefix test. The nonce and ciphertext change on each run, so
    // only the text around them is compared.
    EXPECT_EQ(text.rfind(R"({"v":1,"alg":"xchacha20poly1305","sealed":{"v":1,"n":")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("},"created_at":"2023-11-14T22:13:20.25Z"})"), std::string::npos) << text;
    EXPECT_EQ(*keys::wrapped_from_bytes(bytes), *a);
    const std::string sealed_text(as_text(aead::sealed_to_bytes(a->sealed)));
    const std::string array = R"([1,"xchacha20poly1305",)" + sealed_text + R"(,"2023-11-14T22:13:20.25Z"])";
    EXPECT_EQ(*keys::wrapped_from_bytes(as_bytes(array)), *a);
}

TEST(Keys, UnwrapRefusesWhatDoesNotBelong) {
    const Key32 kek = Key32::random(), key = Key32::random();
    auto wrapped = keys::wrap_key(kek, key, record_aad("r1"));
    ASSERT_TRUE(wrapped);
    // A wrong context and a wrong key give the same error, so a caller cannot tell which one was
    // at fault.
    EXPECT_EQ(keys::unwrap_key(kek, *wrapped, record_aad("r2")).error(), CryptoError::decrypt());
    EXPECT_EQ(keys::unwrap_key(Key32::random(), *wrapped, record_aad("r1")).error(), CryptoError::decrypt());

    WrappedKey upper = *wrapped;
    // The algorithm name is matched exactly, upper and lower case included.
    upper.alg = "XChaCha20Poly1305";
    EXPECT_EQ(keys::unwrap_key(kek, upper, record_aad("r1")).error(),
              CryptoError::malformed("unsupported key-wrap algorithm: XChaCha20Poly1305"));
    // Neither the version nor the timestamp is checked when unwrapping, so altering both still
    // yields the key.
    WrappedKey v2 = *wrapped;
    v2.v = 2;
    v2.created_at = "not a time";
    EXPECT_TRUE(keys::unwrap_key(kek, v2, record_aad("r1")));

    // Sealed under the right key and context, so decryption succeeds and only the length check can
    // refuse the 16 bytes.
    auto short_key = aead::seal(kek, record_aad("r1"), Bytes(16, 7));
    ASSERT_TRUE(short_key);
    WrappedKey sixteen = *wrapped;
    sixteen.sealed = *short_key;
    EXPECT_EQ(keys::unwrap_key(kek, sixteen, record_aad("r1")).error(),
              CryptoError::malformed("wrapped key is not 32 bytes"));

    const std::string sealed_text(as_text(aead::sealed_to_bytes(wrapped->sealed)));
    auto missing = keys::wrapped_from_bytes(
        as_bytes(R"({"v":1,"alg":"xchacha20poly1305","sealed":)" + sealed_text + "}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CryptoError::Kind::Malformed);
    EXPECT_EQ(
        missing.error().message.rfind("wrapped key parse: missing field `created_at` at line 1 column ", 0),
        0u);
    // An error inside the nested blob is placed within the whole text: column 40 is the inner
    // closing brace. It carries the wrapped key prefix, not the blob's.
    auto nested =
        keys::wrapped_from_bytes(as_bytes(R"({"v":1,"alg":"x","sealed":{"v":1,"n":""},"created_at":""})"));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "wrapped key parse: missing field `ct` at line 1 column 40");
}

}  // namespace
}  // namespace qf
