/*
 * Checks authenticated sealing from a published vector up to the stored text form. Fresh blobs are
 * sealed with a key and an associated-data context, then opened with the same pair or with one
 * part altered, which must fail. Stored bytes are JSON with version, Base64 nonce and Base64
 * ciphertext, and the tests pin both its exact writing and its parse errors. Two kinds of failure
 * are kept apart: malformed input, and a decrypt error that doesn't tell which part was wrong.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "base/random.hpp"
#include "tests/crypto/test_hex.hpp"

namespace qf {
namespace {

using test::unhex;

// Counts upward from the first value, so 0x80 with 32 gives 0x80 to 0x9f. The cast wraps past 0xff
// to zero.
Bytes range_bytes(std::uint8_t from, std::size_t count) {
    Bytes out;
    for (std::size_t k = 0; k < count; ++k) out.push_back(static_cast<std::uint8_t>(from + k));
    return out;
}

// Expects a successful result, since it reads the value without checking. It returns a copy, so
// the text outlives a temporary passed in.
std::string text(const CryptoResult<SecretBytes>& r) {
    return std::string(as_text(r->view()));
}

// XChaCha20-Poly1305 AEAD test vector of draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(Aead, OpensTheXChaChaDraftVector) {
    // Key, nonce and associated data are fixed by the vector, so this tests opening against an
    // outside reference; sealing picks its own nonce and can't be compared this way.
    const Key32 key = Key32::from_span(range_bytes(0x80, 32));
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    SealedBlob blob;
    blob.n = range_bytes(0x40, 24);
    // The authentication tag is the last 16 bytes, on a row of its own; the 114 bytes before it
    // are the ciphertext.
    blob.ct = unhex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    auto opened = aead::open(key, aad, blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text(opened), plaintext);
}

// Sealing the same input twice must give different nonces and therefore different ciphertexts,
// while both still open to the same text.
TEST(Aead, SealsWithFreshNoncesAndOpensBack) {
    const Key32 key = Key32::random();
    const Bytes aad = aad::context({{"vault", "v1"}, {"record", "r1"}});
    auto a = aead::seal(key, aad, as_bytes("secret"));
    auto b = aead::seal(key, aad, as_bytes("secret"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->v, 1);
    EXPECT_EQ(a->n.size(), 24u);
    // Ciphertext is as long as the plaintext, with a 16-byte tag appended: 6 + 16 = 22.
    EXPECT_EQ(a->ct.size(), 6u + 16u);
    EXPECT_NE(a->n, b->n);
    EXPECT_NE(a->ct, b->ct);
    EXPECT_EQ(text(aead::open(key, aad, *a)), "secret");
    EXPECT_EQ(text(aead::open(key, aad, *b)), "secret");

    auto empty = aead::seal(key, aad, {});
    ASSERT_TRUE(empty);
    // An empty plaintext still carries its tag, so opening it proves the key and the context.
    EXPECT_EQ(empty->ct.size(), 16u);
    auto opened = aead::open(key, aad, *empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    // Byte form: compact JSON; 32 Base64 characters of nonce and 24 for an empty plaintext.
    const std::string bytes(as_text(aead::sealed_to_bytes(*empty)));
    EXPECT_EQ(bytes, "{\"v\":1,\"n\":\"" + b64::serialize(empty->n) + "\",\"ct\":\"" +
                         b64::serialize(empty->ct) + "\"}");
    EXPECT_EQ(bytes.size(), std::string(R"({"v":1,"n":"","ct":""})").size() + 32 + 24);
}

// Changes one input at a time and expects the same decrypt error throughout, so the error gives no
// hint of what differed.
TEST(Aead, EveryTamperingFailsWithDecrypt) {
    const Key32 key = Key32::random();
    const Bytes aad = aad::context({{"vault", "v1"}, {"record", "r1"}, {"field", "f1"}});
    auto sealed = aead::seal(key, aad, as_bytes("payload"));
    ASSERT_TRUE(sealed);

    // Each pair changed, dropped, reordered.
    const Bytes other_aads[] = {
        aad::context({{"vault", "v2"}, {"record", "r1"}, {"field", "f1"}}),
        aad::context({{"vault", "v1"}, {"record", "r2"}, {"field", "f1"}}),
        aad::context({{"vault", "v1"}, {"record", "r1"}, {"field", "f2"}}),
        aad::context({{"vault", "v1"}, {"record", "r1"}}),
        aad::context({{"record", "r1"}, {"vault", "v1"}, {"field", "f1"}}),
        aad::context({{"vault", "v1"}, {"record", "r1"}, {"fielD", "f1"}}),
        {},
    };
    // The list also holds a key differing in letter case and an empty context, so key names count
    // as much as values.
    for (const auto& other : other_aads) {
        auto r = aead::open(key, other, *sealed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CryptoError::decrypt());
    }
    EXPECT_EQ(aead::open(Key32::random(), aad, *sealed).error(), CryptoError::decrypt());

    // Every bit of the nonce and of the tag, and the first ciphertext byte.
    for (std::size_t bit = 0; bit < 24 * 8; ++bit) {
        SealedBlob t = *sealed;
        // Walks single bits: bit 13, for example, is byte 1 with mask 0x20. Working on a copy
        // keeps the flips from adding up.
        t.n[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(aead::open(key, aad, t).error(), CryptoError::decrypt()) << "nonce bit " << bit;
    }
    for (std::size_t bit = 0; bit < 16 * 8; ++bit) {
        SealedBlob t = *sealed;
        // "payload" has 7 bytes, so the ciphertext is 23 long and the tag begins at index 7.
        t.ct[t.ct.size() - 16 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(aead::open(key, aad, t).error(), CryptoError::decrypt()) << "tag bit " << bit;
    }
    SealedBlob flipped = *sealed;
    flipped.ct[0] ^= 1;
    EXPECT_EQ(aead::open(key, aad, flipped).error(), CryptoError::decrypt());
    // Truncated ciphertexts, down to shorter than a tag.
    for (std::size_t len : {sealed->ct.size() - 1, std::size_t{16}, std::size_t{15}, std::size_t{0}}) {
        SealedBlob t = *sealed;
        t.ct.resize(len);
        EXPECT_EQ(aead::open(key, aad, t).error(), CryptoError::decrypt()) << len;
    }
    // A wrong nonce length is malformed, not a failed authentication; the version is not examined.
    SealedBlob short_nonce = *sealed;
    short_nonce.n.resize(12);
    EXPECT_EQ(aead::open(key, aad, short_nonce).error(), CryptoError::malformed("bad nonce length"));
    SealedBlob v7 = *sealed;
    v7.v = 7;
    // Opening still succeeds with the version changed, so the version isn't covered by the tag
    // either.
    EXPECT_TRUE(aead::open(key, aad, v7));
}

// Builds the stored form in a single buffer: plaintext is placed where the ciphertext's text will
// begin, sealed there, then turned into Base64 with the JSON written around it. The result must
// equal the form produced from a separate blob.
TEST(Aead, SealedWhereItLiesGivesTheStoredFormAndOpens) {
    const Key32 key = Key32::random();
    const Bytes aad = to_bytes("context");
    for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{70'000}}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        random::fill(plain);
        const std::size_t at = aead::sealed_text_offset(1);
        // Sized for the finished text from the start, since sealing and writing both work inside
        // it. The filler exposes bytes left unwritten.
        Bytes buffer(aead::sealed_bytes_size(1, aead::kNonceBytes, len + aead::kTagBytes), 0xAA);
        std::copy(plain.begin(), plain.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        std::array<std::uint8_t, aead::kNonceBytes> nonce;
        // The span covers plaintext plus room for the tag, while len says how much of it is
        // plaintext. The nonce is handed back through the last argument.
        ASSERT_TRUE(aead::seal_in_place(key, aad, std::span(buffer.data() + at, len + aead::kTagBytes), len, nonce));
        // Copies the raw ciphertext now, because the next step overwrites it with its Base64 text.
        const SealedBlob blob{1, Bytes(nonce.begin(), nonce.end()),
                              Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(at + len + aead::kTagBytes))};
        EXPECT_EQ(aead::write_sealed_bytes_in_place(1, nonce, buffer.data(), len + aead::kTagBytes), buffer.size());
        EXPECT_EQ(buffer, aead::sealed_to_bytes(blob));
        auto read = aead::sealed_from_bytes(buffer);
        ASSERT_TRUE(read);
        auto opened = aead::open(key, aad, *read);
        ASSERT_TRUE(opened);
        // Comparing with both end iterators also fails when the lengths differ.
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
    }
}

// Pins how the stored text is read back, including the message for each kind of damage, and then
// how errors pass through open_str.
TEST(Aead, StringFormsReadByTheSharedRules) {
    const Key32 key = Key32::random();
    const Bytes aad = aad::context({{"vault", "v1"}});
    auto stored = aead::seal_str(key, aad, "h\xc3\xa9llo");
    ASSERT_TRUE(stored);
    auto back = aead::open_str(key, aad, *stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), "h\xc3\xa9llo");

    auto blob = aead::sealed_from_bytes(*stored);
    ASSERT_TRUE(blob);
    const std::string n = b64::serialize(blob->n), ct = b64::serialize(blob->ct);
    auto from = [](const std::string& s) { return aead::sealed_from_bytes(as_bytes(s)); };

    // Unknown keys are skipped; the array form reads as the same blob.
    EXPECT_EQ(*from("{\"v\":1,\"n\":\"" + n + "\",\"ct\":\"" + ct + "\",\"note\":[1,{}]}"), *blob);
    EXPECT_EQ(*from("[1,\"" + n + "\",\"" + ct + "\"]"), *blob);
    // Members may come in any order with whitespace around the value, so a reader can't rely on
    // the compact form written here.
    EXPECT_EQ(*from(" \n{\"ct\":\"" + ct + "\",\"n\":\"" + n + "\",\"v\":1}\n\t "), *blob);

    const std::string missing_v = "{\"n\":\"" + n + "\",\"ct\":\"" + ct + "\"}";
    // The gap is noticed at the closing brace, the last character, so the column equals the length
    // of the text.
    EXPECT_EQ(from(missing_v).error(),
              CryptoError::malformed("sealed blob parse: missing field `v` at line 1 column " +
                                     std::to_string(missing_v.size())));
    EXPECT_EQ(aead::open_str(key, aad, as_bytes(missing_v)).error().kind, CryptoError::Kind::Malformed);
    // The error member holds just the middle of the message; prefix and position are handled in
    // the loop.
    struct Case {
        std::string text;
        std::string error;
    };
    // The nonce text has 32 characters and no padding, which the cut rows build on. Keeping 28 and
    // adding "A===" puts the bad padding at 29, and keeping 31 leaves a partial group starting at
    // 28. The row with \n holds a JSON escape that becomes a real newline, giving 33 characters
    // and a length error at 32. A fourth array element counts as trailing characters, unlike in
    // the argument readers.
    const Case cases[] = {
        {"{\"v\":1,\"n\":\"" + n + "\",\"ct\":\"" + ct + "\"} x", "trailing characters"},
        {"[1,\"" + n + "\"]", "invalid length 2, expected struct SealedBlob with 3 elements"},
        {"[1,\"" + n + "\",\"" + ct + "\",2]", "trailing characters"},
        {"{\"v\":256,\"n\":\"\",\"ct\":\"\"}", "invalid value: integer `256`, expected u8"},
        {"{\"v\":1,\"v\":1,\"n\":\"\",\"ct\":\"\"}", "duplicate field `v`"},
        {"{\"v\":1,\"n\":\"" + n.substr(0, 28) + "A===\",\"ct\":\"\"}",
         "invalid base64: invalid padding length at 29"},
        {"{\"v\":1,\"n\":\"" + n.substr(0, 31) + "\",\"ct\":\"\"}", "invalid base64: invalid length at 28"},
        {"{\"v\":1,\"n\":\"" + n.substr(0, 16) + "\\n" + n.substr(16) + "\",\"ct\":\"\"}",
         "invalid base64: invalid length at 32"},
        {"{\"v\":1,\"n\":\"AA-_AAAA\",\"ct\":\"\"}", "invalid base64: invalid symbol at 2"},
        {"{\"v\":1,\"n\":5,\"ct\":\"\"}", "invalid type: integer `5`, expected a string"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = from(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Malformed);
        // Matches from position 0 through " at line ", so the whole message is fixed and just the
        // line and column are left open.
        EXPECT_EQ(r.error().message.rfind("sealed blob parse: " + c.error + " at line ", 0), 0u)
            << r.error().message;
    }

    // A nonce that decodes to 12 bytes reads, then fails on open.
    const std::string twelve =
        "{\"v\":1,\"n\":\"" + b64::serialize(Bytes(12, 1)) + "\",\"ct\":\"" + ct + "\"}";
    EXPECT_TRUE(from(twelve));
    EXPECT_EQ(aead::open_str(key, aad, as_bytes(twelve)).error(), CryptoError::malformed("bad nonce length"));
    // The same stored bytes parse without trouble under another context and fail later, at
    // authentication, hence a decrypt error.
    EXPECT_EQ(aead::open_str(key, aad::context({{"vault", "v2"}}), *stored).error(), CryptoError::decrypt());

    // Sealing takes arbitrary bytes, but 0xff can't occur in UTF-8. The blob authenticates and is
    // then refused as text, so open_str can report malformed even with the right key and context.
    auto not_text = aead::seal(key, aad, Bytes{0xff, 0xfe});
    ASSERT_TRUE(not_text);
    EXPECT_EQ(aead::open_str(key, aad, aead::sealed_to_bytes(*not_text)).error(),
              CryptoError::malformed("not utf-8"));
}

}  // namespace
}  // namespace qf
