/*
 * Checks device identities against published test vectors, against keys recomputed from
 * lower-level primitives, and against altered input that has to be refused. An identity is rebuilt
 * from two 32-byte secrets or generated at random, and its public halves then feed signing, key
 * agreement, fingerprints and sealed boxes. Fixed hex results pin the derivations, so a changed
 * label or key order shows up as a mismatch even where sealing and opening still agree with each
 * other. The last tests pin the JSON text, which writes secrets as arrays of numbers and public
 * keys as base64. The tests share only constants and helpers, so they can run in any order.
 */
#include "crypto/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/mac.hpp"
#include "crypto/wordlist.hpp"
#include "tests/crypto/test_hex.hpp"

namespace qf {
namespace {

using test::hex;
using test::unhex;

// Both strings must decode to exactly 32 bytes. The copies take their length from the decoded hex,
// not from the fixed arrays they fill, so a longer string would write past the end and a shorter
// one would leave a tail that is not set here.
DeviceSecretBytes secrets_of(std::string_view seed_hex, std::string_view exchange_hex) {
    DeviceSecretBytes secrets;
    const Bytes seed = unhex(seed_hex), exchange = unhex(exchange_hex);
    std::copy(seed.begin(), seed.end(), secrets.signing.begin());
    std::copy(exchange.begin(), exchange.end(), secrets.exchange.begin());
    return secrets;
}

// RFC 7748 section 6.1.
constexpr const char* ALICE_SECRET = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
// Starts with 0x85 while BOB_PUBLIC starts with 0xde, so Alice's key comes first in byte order.
// The agreement test relies on this when it builds the HKDF info by hand.
constexpr const char* ALICE_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* BOB_SECRET = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr const char* BOB_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* SHARED_6_1 = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
// RFC 8032 section 7.1, TEST 1.
constexpr const char* TEST1_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* TEST1_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Ed25519 signatures are deterministic, which is why the output can be compared with a fixed
// string at all. The messages are 0, 1 and 2 bytes long, so the empty message is covered too. Each
// signature is split over several literals that the compiler joins into 128 hex digits.
TEST(Device, Rfc8032Signatures) {
    struct Case {
        const char *seed, *public_key, *message, *signature;
    } const cases[] = {
        {TEST1_SEED, TEST1_PUBLIC, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595b"
         "be24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb430"
         "2aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716e"
         "d28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        // ALICE_SECRET only fills the exchange half; the signing results compared below depend on
        // the seed alone.
        const auto id = DeviceIdentity::from_secret_bytes(secrets_of(c.seed, ALICE_SECRET));
        EXPECT_EQ(hex(id.public_keys().signing), c.public_key);
        const Bytes message = unhex(c.message);
        EXPECT_EQ(hex(id.sign(message)), c.signature);
        // Verification gets the key and signature from the table, not from the identity, so it is
        // tested independently of sign.
        EXPECT_TRUE(device::verify_signature(unhex(c.public_key), message, unhex(c.signature)));
    }
}

TEST(Device, VerificationRefusesEveryAlteration) {
    const auto id = DeviceIdentity::generate();
    const Bytes key = id.public_keys().signing;
    const Bytes message = to_bytes("object body");
    const Signature sig = id.sign(message);
    // The unaltered triple has to verify first. Otherwise a verifier that refused everything would
    // pass all the rows below.
    ASSERT_TRUE(device::verify_signature(key, message, sig));

    // Works on a copy, so key, message and signature stay intact for the other rows. The offset
    // must lie inside the input. Flipping the lowest bit at offset 3 turns "object body" into
    // "objdct body".
    const auto flipped = [](ByteView bytes, std::size_t at) {
        Bytes out(bytes.begin(), bytes.end());
        out[at] ^= 0x01;
        return out;
    };
    Bytes not_a_point(32, 0);
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    // Each row departs from the valid triple in one place. A signature is R in bytes 0 to 31
    // followed by S in bytes 32 to 63, so offset 0 damages R and offset 40 damages S. The two
    // shortened rows must give false as well, not an error of another kind.
    struct Case {
        const char* what;
        Bytes key, message, signature;
    } const cases[] = {
        {"message byte", key, flipped(message, 3), Bytes(sig.begin(), sig.end())},
        {"signature R", key, message, flipped(sig, 0)},
        {"signature S", key, message, flipped(sig, 40)},
        {"key byte", flipped(key, 5), message, Bytes(sig.begin(), sig.end())},
        {"63-byte signature", key, message, Bytes(sig.begin(), sig.end() - 1)},
        {"31-byte key", Bytes(key.begin(), key.end() - 1), message, Bytes(sig.begin(), sig.end())},
        {"not a curve point", not_a_point, message, Bytes(sig.begin(), sig.end())},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(device::verify_signature(c.key, c.message, c.signature)) << c.what;
}

TEST(Device, Rfc7748KeyAgreement) {
    // Recomputes the expected key straight from HKDF, so the check does not depend on how agree
    // puts its inputs together. The label and the order of the info bytes are therefore part of
    // what is pinned.
    const auto hkdf = [](const char* label, std::string_view shared, const Bytes& info) {
        return hex(mac::hkdf_sha256_key(as_bytes(label), unhex(shared), info)->view());
    };
    // Both sides may share a signing seed because the expected key is built from the exchange keys
    // alone.
    const auto alice = DeviceIdentity::from_secret_bytes(secrets_of(TEST1_SEED, ALICE_SECRET));
    const auto bob = DeviceIdentity::from_secret_bytes(secrets_of(TEST1_SEED, BOB_SECRET));
    EXPECT_EQ(hex(alice.public_keys().exchange), ALICE_PUBLIC);
    EXPECT_EQ(hex(bob.public_keys().exchange), BOB_PUBLIC);

    // Both sides derive the same key: HKDF of the RFC's shared secret, public keys in byte order.
    const auto from_alice = alice.agree(unhex(BOB_PUBLIC));
    const auto from_bob = bob.agree(unhex(ALICE_PUBLIC));
    ASSERT_TRUE(from_alice && from_bob);
    // Equality here needs an order of public keys that does not depend on who calls. With "own key
    // first", Alice and Bob would hash different info and get different keys.
    EXPECT_TRUE(from_alice->ct_eq(*from_bob));
    // Alice's key goes first because 0x85 is less than 0xde. The result is 64 bytes of info, her
    // 32 followed by Bob's 32.
    Bytes info = unhex(ALICE_PUBLIC);
    const Bytes bob_public = unhex(BOB_PUBLIC);
    info.insert(info.end(), bob_public.begin(), bob_public.end());
    EXPECT_EQ(hex(from_alice->view()), hkdf("qfvault/device-agree/1", SHARED_6_1, info));

    // Section 5.2: a scalar that is not clamped yet, against points other than the base point.
    struct Case {
        const char *scalar, *u, *shared, *key;
    } const cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
         "52d08230073cb27d8a54f44e77ca9fbde0f85fa9e6aca4dd7149f88cd4771c3c"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957",
         "8ba8ae6a19135e24d0242f346084e23e7b5876455dc0cf032966fabdc4cea616"},
    };
    for (const auto& c : cases) {
        const auto id = DeviceIdentity::from_secret_bytes(secrets_of(TEST1_SEED, c.scalar));
        // The secret is stored as given, not clamped.
        EXPECT_EQ(hex(id.secret_bytes().exchange), c.scalar);
        const auto key = id.agree(unhex(c.u));
        ASSERT_TRUE(key.has_value());
        // The value compared is the derived key, not the raw X25519 output.
        EXPECT_EQ(hex(key->view()), c.key);
    }
}

// Two kinds of refusal are kept apart: a wrong length is malformed input, while a key of the right
// length that yields no usable secret is a key derivation error.
TEST(Device, AgreementRefusesShortAndLowOrderKeys) {
    const auto id = DeviceIdentity::generate();
    // Lengths on both sides of 32 are tried, so neither padding a short key nor cutting a long one
    // would pass.
    EXPECT_EQ(id.agree(Bytes(16, 7)).error(), CryptoError::malformed("exchange key must be 32 bytes"));
    EXPECT_EQ(id.agree(Bytes(33, 7)).error(), CryptoError::malformed("exchange key must be 32 bytes"));
    // Points of small order give the all-zero shared secret for every secret key.
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                              "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                              "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        // These points are 32 bytes long and so get past the length check. Accepting one would let
        // the derived key rest on a shared secret that anyone can predict.
        EXPECT_EQ(id.agree(unhex(point)).error(), CryptoError::key_derivation()) << point;
    }
}

// The two secrets are the whole state of an identity: both public keys are recomputed from them,
// and no public key needs to be stored beside them.
TEST(Device, SecretBytesRestoreTheSameIdentity) {
    const auto original = DeviceIdentity::generate();
    const auto restored = DeviceIdentity::from_secret_bytes(original.secret_bytes());
    EXPECT_EQ(restored.public_keys(), original.public_keys());
    const Bytes message = to_bytes("same message");
    // Comparing signatures directly works only because signing uses no fresh randomness. It shows
    // that the signing secret itself was carried over, not just its public key.
    EXPECT_EQ(restored.sign(message), original.sign(message));
    // Guards against a generate that returns the same identity each time, which would make the
    // comparisons above pass without proving anything.
    EXPECT_NE(DeviceIdentity::generate().public_keys(), original.public_keys());

    DeviceSecretBytes secrets = original.secret_bytes();
    // Wipes this copy in place, and both arrays must read as zero afterwards. The object stays
    // usable, so its fields can still be inspected.
    secrets.drop();
    EXPECT_EQ(secrets.signing, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(secrets.exchange, (std::array<std::uint8_t, 32>{}));
}

// Pins the derivation to a literal. If its inputs or their layout changed, sealing and opening
// could still match each other, yet boxes sealed earlier would no longer open.
TEST(Device, SealedBoxKeyIsFixed) {
    const auto key = device::sealed_box_key(unhex(SHARED_6_1), unhex(ALICE_PUBLIC), unhex(BOB_PUBLIC));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->view()), "b71de90375ea59ca1c81d6e5fae993aeef042a55a62eb86ae930818ac9fd60aa");
    // The order of the two public keys matters.
    EXPECT_FALSE(
        key->ct_eq(*device::sealed_box_key(unhex(SHARED_6_1), unhex(BOB_PUBLIC), unhex(ALICE_PUBLIC))));
}

TEST(Device, FingerprintOfAFixedKey) {
    // BLAKE3 of the two keys is 2c4d 95ed 7db5 cc33 f9ec ... 4cdd (b3sum), so the word indexes are
    // 0x2c*4 + 0x4d/64 = 177, 599, 502, 816 and 999.
    const DevicePublic device{unhex(TEST1_PUBLIC), unhex(ALICE_PUBLIC)};
    const std::string fp = device::fingerprint(device);
    EXPECT_EQ(fp, "amuser-boggle-barn-cannabis-cherisher-4cdd");
    // Each word uses two hash bytes and keeps their top ten bits. For 95 ed that is 0x95*4 +
    // 0xed/64 = 596 + 3 = 599, and the low six bits are dropped.
    const std::size_t indexes[] = {177, 599, 502, 816, 999};
    std::size_t start = 0;
    for (std::size_t index : indexes) {
        // A hyphen is found for each of the five words because the hex tail follows the last one.
        // "amuser" ends at position 6, so the next search starts at 7.
        const std::size_t end = fp.find('-', start);
        EXPECT_EQ(fp.substr(start, end - start), WORDLIST[index]);
        start = end + 1;
    }

    // One byte changed in either key changes it; every fingerprint has the same shape.
    for (int round = 0; round < 50; ++round) {
        DevicePublic changed = device;
        // Odd rounds change the signing key and even rounds the exchange key, at position round %
        // 32. Round 0 alters exchange byte 0, round 1 signing byte 1, and round 33 comes back to
        // signing byte 1.
        auto& key = round % 2 ? changed.signing : changed.exchange;
        key[static_cast<std::size_t>(round) % key.size()] ^= 0x80;
        const std::string other = device::fingerprint(changed);
        EXPECT_NE(other, fp);
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            const std::size_t to = other.find('-', from);
            // For the last part there is no further hyphen and the length wraps to a huge number.
            // substr cuts that at the end of the string, so the tail is stored before the loop
            // breaks.
            parts.push_back(other.substr(from, to - from));
            if (to == std::string::npos) break;
            from = to + 1;
        }
        // Must stop the test on failure, since the code below indexes parts[0] to parts[5].
        ASSERT_EQ(parts.size(), 6u) << other;
        for (std::size_t i = 0; i < 5; ++i) {
            // A ten-bit index is at most 255*4 + 3 = 1023, so only the first 1024 entries can
            // appear.
            const auto first = WORDLIST.begin(), last = WORDLIST.begin() + 1024;
            EXPECT_NE(std::find(first, last, parts[i]), last) << other;
        }
        EXPECT_EQ(parts[5].size(), 4u);
        EXPECT_EQ(parts[5].find_first_not_of("0123456789abcdef"), std::string::npos) << other;
    }
}

// The recipient's exchange key and the context both have to match for a box to open. The sender
// stays anonymous: sealing takes no identity, only a public key, and the one-time public key
// travels in the box.
TEST(Device, SealedBoxOpensOnlyForItsRecipientAndContext) {
    const auto bob = DeviceIdentity::generate();
    const Bytes bob_key = bob.public_keys().exchange;
    const Bytes context = to_bytes("share/1"), plaintext = to_bytes("record key material");
    auto box = device::seal_to_public(bob_key, context, plaintext);
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->ephemeral_pub.size(), 32u);

    auto opened = device::open_sealed(bob, context, *box);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);

    // The steps, redone from the primitives: X25519, the box key over (ephemeral, recipient), and
    // the associated data ("sealedbox", context).
    const auto bob_secret = bob.secret_bytes();
    // crypto_scalarmult returns 0 on success, so the result has to be checked before the shared
    // bytes are used.
    std::uint8_t shared[32];
    ASSERT_EQ(crypto_scalarmult(shared, bob_secret.exchange.data(), box->ephemeral_pub.data()), 0);
    const auto key = device::sealed_box_key(ByteView(shared, 32), box->ephemeral_pub, bob_key);
    // The "sealedbox" label is part of the associated data. Passing the bare context here would
    // fail to authenticate.
    const auto by_hand = aead::open(*key, aad::context({{"sealedbox", ByteView(context)}}), box->sealed);
    ASSERT_TRUE(by_hand.has_value());
    EXPECT_EQ(Bytes(by_hand->begin(), by_hand->end()), plaintext);

    // Sealing the same input twice must not repeat: a new ephemeral key is drawn per call, and the
    // ciphertext changes with it.
    const auto again = device::seal_to_public(bob_key, context, plaintext);
    EXPECT_NE(again->ephemeral_pub, box->ephemeral_pub);
    EXPECT_NE(again->sealed, box->sealed);

    // Each copy has one damaged field, so the error can be traced to that field. The all-zero key
    // keeps its 32 bytes and so has to be caught by the derivation rather than by the length
    // check.
    auto cut_ephemeral = *box;
    cut_ephemeral.ephemeral_pub.pop_back();
    auto low_order = *box;
    low_order.ephemeral_pub.assign(32, 0);
    auto short_nonce = *box;
    short_nonce.sealed.n.resize(12);
    // The members are references, so the objects must outlive the table. The identity generated in
    // the first row does, because brace initialization of an aggregate extends the life of a
    // temporary bound to a reference member. Giving this struct a constructor would end that.
    struct Case {
        const char* what;
        const DeviceIdentity& recipient;
        std::string_view context;
        const SealedToPublic& box;
        CryptoError error;
    } const refusals[] = {
        {"another identity", DeviceIdentity::generate(), "share/1", *box, CryptoError::decrypt()},
        {"another context", bob, "share/2", *box, CryptoError::decrypt()},
        {"31-byte ephemeral key", bob, "share/1", cut_ephemeral,
         CryptoError::malformed("ephemeral key must be 32 bytes")},
        {"low-order ephemeral key", bob, "share/1", low_order, CryptoError::key_derivation()},
        {"12-byte nonce", bob, "share/1", short_nonce, CryptoError::malformed("bad nonce length")},
    };
    for (const auto& c : refusals) {
        // A wrong recipient and a wrong context give the same decrypt error, so the caller cannot
        // tell which one was wrong. Structural faults are reported separately.
        EXPECT_EQ(device::open_sealed(c.recipient, as_bytes(c.context), c.box).error(), c.error) << c.what;
    }
    // The sealing side applies the same two checks to the recipient key: 33 bytes fail on length,
    // 32 zero bytes fail in the derivation.
    EXPECT_EQ(device::seal_to_public(Bytes(33, 9), context, plaintext).error(),
              CryptoError::malformed("recipient key must be 32 bytes"));
    EXPECT_EQ(device::seal_to_public(Bytes(32, 0), context, plaintext).error(),
              CryptoError::key_derivation());
}

// Picks the contracts::write overload by the type of the argument, so one helper serves secrets,
// public keys and sealed boxes.
std::string json_of(const auto& value) {
    json::Writer w;
    contracts::write(w, value);
    return w.str();
}

// The signing bytes run from 0 to 31 and the exchange bytes from 224 to 255. Together they cover
// one-, two- and three-digit numbers and both ends of the u8 range, and no value occurs in both
// arrays, so swapped fields would be noticed.
TEST(Device, SecretBytesJson) {
    DeviceSecretBytes secrets;
    for (std::uint8_t i = 0; i < 32; ++i) {
        secrets.signing[i] = i;
        secrets.exchange[i] = static_cast<std::uint8_t>(224 + i);
    }
    std::string signing = "[", exchange = "[";
    for (int i = 0; i < 32; ++i) {
        signing += std::to_string(i) + (i < 31 ? "," : "]");
        exchange += std::to_string(224 + i) + (i < 31 ? "," : "]");
    }
    const std::string text = json_of(secrets);
    EXPECT_EQ(text, R"({"signing":)" + signing + R"(,"exchange":)" + exchange + "}");

    const auto& reader = contracts::stored_reader<DeviceSecretBytes>();
    // The reader takes the written form, a positional array without field names, and an object
    // with the fields in another order plus an unknown "note" field that it ignores.
    for (const std::string& accepted :
         {text, "[" + signing + "," + exchange + "]",
          "{\"note\":1,\"exchange\":" + exchange + ",\"signing\":" + signing + "}"}) {
        const auto read = reader.read_document(accepted);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->signing, secrets.signing);
        EXPECT_EQ(read->exchange, secrets.exchange);
    }

    // Cutting at the last comma drops ",31]" and the bracket is put back. The long form replaces
    // the closing bracket with ",0]".
    const std::string short_array = signing.substr(0, signing.rfind(',')) + "]";   // 31 numbers
    const std::string long_array = signing.substr(0, signing.size() - 1) + ",0]";  // 33 numbers
    std::string too_big = signing;
    // Replaces only the first element, so the array begins "[256,1" and keeps its 32 entries. The
    // refusal then comes from the range of the number, not from the length.
    too_big.replace(too_big.find("[0,") + 1, 1, "256");
    // Columns count from 1. The text before the array, {"signing":, takes 11 characters, so the
    // short array ends at column 11 plus its size, and the last digit of 256 sits at column 11 + 4
    // = 15.
    struct Case {
        std::string text, error;
    } const refusals[] = {
        {R"({"signing":)" + short_array + R"(,"exchange":)" + exchange + "}",
         "invalid length 31, expected an array of length 32 at line 1 column " +
             std::to_string(11 + short_array.size())},
        {R"({"signing":)" + long_array + R"(,"exchange":)" + exchange + "}",
         "trailing characters at line 1 column "},
        {R"({"signing":)" + too_big + R"(,"exchange":)" + exchange + "}",
         "invalid value: integer `256`, expected u8 at line 1 column 15"},
        {R"({"signing":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","exchange":)" + exchange + "}",
         "invalid type: string \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\", expected an array of length "
         "32 at "},
        {R"({"signing":)" + signing + "}", "missing field `exchange` at "},
        {R"({"signing":)" + signing + R"(,"signing":)" + signing + "}", "duplicate field `signing` at "},
        {R"({"signing":)" + signing + R"(,"exchange":[-1]})", "invalid value: integer `-1`, expected u8 at "},
    };
    for (const auto& c : refusals) {
        const auto read = reader.read_document(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        // Only the start of the message is compared. Rows that end in "at " or "column " therefore
        // leave the exact position open.
        EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.text;
    }
}

// Public keys are written as base64 strings, unlike the number arrays used for secrets. Reading
// checks the encoding but not the key length.
TEST(Device, PublicAndSealedBoxJson) {
    const DevicePublic device{unhex(TEST1_PUBLIC), unhex(ALICE_PUBLIC)};
    const std::string text = json_of(device);
    EXPECT_EQ(text, R"({"signing":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
                    R"("exchange":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="})");
    EXPECT_EQ(contracts::read_document<DevicePublic>(text).value(), device);
    // Any length reads; the operations check it.
    EXPECT_EQ(contracts::read_document<DevicePublic>(R"(["AQID",""])").value(),
              (DevicePublic{{1, 2, 3}, {}}));
    // "AQI" lacks its padding. The error points at the closing quote: 11 characters before the
    // value and 5 for the quoted string make column 16.
    EXPECT_EQ(contracts::read_document<DevicePublic>(R"({"signing":"AQI","exchange":""})").error(),
              "invalid base64: invalid length at 0 at line 1 column 16");

    const auto bob = DeviceIdentity::generate();
    // An empty context is valid, but opening has to pass the same empty context again.
    const auto box = device::seal_to_public(bob.public_keys().exchange, {}, to_bytes("payload"));
    ASSERT_TRUE(box.has_value());
    const std::string box_text = json_of(*box);
    // The sealed part is already JSON text and is embedded as a nested object, without quotes
    // around it.
    const std::string sealed_text(as_text(aead::sealed_to_bytes(box->sealed)));
    EXPECT_EQ(box_text, R"({"ephemeral_pub":")" + b64::serialize(box->ephemeral_pub) + R"(","sealed":)" +
                            sealed_text + "}");
    const auto read = contracts::read_document<SealedToPublic>(box_text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *box);
    // Equality alone compares fields; opening the parsed box shows that the nonce and ciphertext
    // survived the round trip in usable form.
    EXPECT_TRUE(device::open_sealed(bob, {}, *read).has_value());
    EXPECT_EQ(contracts::read_document<SealedToPublic>(R"({"ephemeral_pub":"AQID"})").error(),
              "missing field `sealed` at line 1 column 24");
}

}  // namespace
}  // namespace qf
