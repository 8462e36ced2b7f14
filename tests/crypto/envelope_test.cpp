/*
 * Checks how a vault's master key is wrapped in an envelope, either under a passphrase with Argon2
 * parameters and a salt, or directly under a key-encryption key. Sealing ties the result to the
 * vault name and the envelope type, so opening must be given the same vault and finds the type in
 * the envelope itself. Tests alter one field of a good envelope, in memory or in its JSON text,
 * and check which stage refuses it. Parsing accepts a relabelled envelope, and only opening fails.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aad.hpp"
#include "base/b64.hpp"

namespace qf {
namespace {

// The policy floor keeps these tests fast; the defaults are covered by the key-derivation tests.
const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};
// Only a string to the envelope code, which also takes "another-vault" as a name. It must be
// identical when sealing and when opening.
constexpr std::string_view kVault = "5b0e4c9e-8d1f-4b8a-9a7e-2f6f0c3d1e2a";

// Changes the first match only, in a copy. If the pattern is absent, the check reports it and
// text.replace then throws out_of_range, so a test cannot go on with unaltered text.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(Envelope, PassphraseEnvelopeOpensOnlyForItsVaultTypeAndPassphrase) {
    const Key32 master = Key32::random();
    auto env = KeyEnvelope::seal_with_passphrase(kVault, EnvelopeType::Passphrase, master,
                                                 as_bytes("hunter2"), kFloor);
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(env->version, 1u);
    EXPECT_EQ(env->kdf, kFloor);
    EXPECT_EQ(env->salt.size(), 32u);
    // Position 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and
    // another hyphen. It holds the UUID version, here 4 for random.
    EXPECT_EQ(env->id.to_string()[14], '4');
    EXPECT_TRUE(env->open_with_passphrase(kVault, as_bytes("hunter2"))->ct_eq(master));
    // A wrong passphrase and a wrong vault give the same error, so the result does not reveal
    // which one was wrong.
    EXPECT_EQ(env->open_with_passphrase(kVault, as_bytes("hunter3")).error(), CryptoError::decrypt());
    EXPECT_EQ(env->open_with_passphrase("another-vault", as_bytes("hunter2")).error(),
              CryptoError::decrypt());

    // The same envelope relabelled as another type, salt and parameters kept: Decrypt for every type.
    for (const char* type : {"os_credential", "recovery", "device", "emergency"}) {
        // The quotes are part of the pattern, so the type value is matched as a whole string and
        // nothing else in the envelope is touched.
        const std::string text =
            replace(std::string(as_text(env->to_bytes())), "\"passphrase\"", std::string("\"") + type + "\"");
        auto swapped = KeyEnvelope::from_bytes(as_bytes(text));
        ASSERT_TRUE(swapped) << swapped.error().message;
        EXPECT_EQ(swapped->open_with_passphrase(kVault, as_bytes("hunter2")).error(), CryptoError::decrypt())
            << type;
    }

    // Identical input still yields a new id, salt and ciphertext, so two envelopes do not show
    // that they hold the same key.
    auto again = KeyEnvelope::seal_with_passphrase(kVault, EnvelopeType::Passphrase, master,
                                                   as_bytes("hunter2"), kFloor);
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, env->id);
    EXPECT_NE(again->salt, env->salt);
    EXPECT_NE(again->sealed, env->sealed);

    // Parameters outside the policy are refused before anything is sealed.
    KdfParams weak = kFloor;
    // 4096 KiB is 4 MiB, half the floor of 8192 KiB. The other parameters stay at allowed values,
    // so the memory cost alone causes the refusal.
    weak.m_cost_kib = 4096;
    EXPECT_EQ(KeyEnvelope::seal_with_passphrase(kVault, EnvelopeType::Recovery, master, as_bytes("x"), weak)
                  .error(),
              CryptoError::invalid_input("argon2 memory cost below safe floor (8 MiB)"));
}

// The key-encryption key is used as given, without a derivation, so the envelope stores null
// parameters and an empty salt.
TEST(Envelope, KekEnvelopeHasNoSaltOrParameters) {
    const Key32 master = Key32::random(), kek = Key32::random();
    auto env = KeyEnvelope::seal_with_kek(kVault, EnvelopeType::OsCredential, master, kek);
    ASSERT_TRUE(env);
    const std::string text(as_text(env->to_bytes()));
    EXPECT_NE(
        text.find(R"(,"envelope_type":"os_credential","version":1,"kdf":null,"salt":"","sealed":{"v":1,)"),
        std::string::npos)
        << text;
    // The absent parameters are noticed before the passphrase matters, hence malformed rather than
    // decrypt.
    EXPECT_EQ(env->open_with_passphrase(kVault, as_bytes("anything")).error(),
              CryptoError::malformed("envelope missing KDF params"));
    EXPECT_TRUE(env->open_with_kek(kVault, kek)->ct_eq(master));
    EXPECT_EQ(env->open_with_kek(kVault, Key32::random()).error(), CryptoError::decrypt());
    // The associated data is rebuilt from the envelope's current type when opening, so changing
    // this field is enough to make authentication fail.
    KeyEnvelope other_type = *env;
    other_type.envelope_type = EnvelopeType::Device;
    EXPECT_EQ(other_type.open_with_kek(kVault, kek).error(), CryptoError::decrypt());

    // The version is neither refused here nor part of the associated data, so an envelope marked 2
    // still opens.
    KeyEnvelope v2 = *env;
    v2.version = 2;
    EXPECT_TRUE(v2.open_with_kek(kVault, kek));

    // A sealed plaintext of 16 bytes, under the right KEK and associated data.
    KeyEnvelope short_key = *env;
    short_key.sealed =
        *aead::seal(kek, aad::context({{"vault", kVault}, {"envelope", "os_credential"}}), Bytes(16, 1));
    EXPECT_EQ(short_key.open_with_kek(kVault, kek).error(), CryptoError::malformed("master key length"));
    // A stored salt shorter than the floor fails in the derivation.
    KeyEnvelope no_salt = *env;
    // Adding parameters gets past the check for missing ones, and the empty salt is then what the
    // derivation refuses.
    no_salt.kdf = kFloor;
    EXPECT_EQ(no_salt.open_with_passphrase(kVault, as_bytes("x")).error(),
              CryptoError::invalid_input("salt too short"));
}

TEST(Envelope, ByteFormRoundTripsAndReadsLeniently) {
    auto env = KeyEnvelope::seal_with_passphrase(kVault, EnvelopeType::Recovery, Key32::random(),
                                                 as_bytes("pw"), kFloor);
    ASSERT_TRUE(env);
    const std::string text(as_text(env->to_bytes()));
    // rfind with position 0 tests whether the text starts with the expected string. The check
    // fixes the order of the fields but stops at "sealed", whose contents differ from run to run.
    EXPECT_EQ(text.rfind("{\"id\":\"" + env->id.to_string() +
                             "\",\"envelope_type\":\"recovery\",\"version\":1,\"kdf\":"
                             "{\"algorithm\":\"argon2id\",\"version\":1,\"m_cost_kib\":8192,\"t_cost\":1,"
                             "\"parallelism\":1},"
                             "\"salt\":\"" +
                             b64::serialize(env->salt) + "\",\"sealed\":{",
                         0),
              0u)
        << text;
    EXPECT_EQ(*KeyEnvelope::from_bytes(env->to_bytes()), *env);

    // The id in other letter cases and forms is the same UUID.
    std::string upper_id = env->id.to_string();
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string simple_id = env->id.to_string();
    std::erase(simple_id, '-');
    // Upper case, 32 digits without hyphens, and the braced form all parse to an envelope equal to
    // the original, so the spelling of the id is not kept.
    for (const std::string& id : {upper_id, simple_id, "{" + env->id.to_string() + "}"}) {
        auto r = KeyEnvelope::from_bytes(as_bytes(replace(text, env->id.to_string(), id)));
        ASSERT_TRUE(r) << id << ": " << r.error().message;
        EXPECT_EQ(*r, *env);
    }

    // Without "kdf" the parameters are absent; "kdf":null too.
    const std::string kdf_text =
        R"("kdf":{"algorithm":"argon2id","version":1,"m_cost_kib":8192,"t_cost":1,"parallelism":1},)";
    auto no_kdf = KeyEnvelope::from_bytes(as_bytes(replace(text, kdf_text, "")));
    ASSERT_TRUE(no_kdf) << no_kdf.error().message;
    EXPECT_FALSE(no_kdf->kdf);
    EXPECT_FALSE(KeyEnvelope::from_bytes(as_bytes(replace(text, kdf_text, R"("kdf":null,)")))->kdf);

    struct Case {
        std::string text;
        std::string error;
    };
    // Each row breaks one thing in a valid text. Variant names are case-sensitive, so "Recovery"
    // is unknown. The version pattern takes in the following "kdf" key to name the outer version,
    // since the parameters carry a "version":1 too.
    const Case cases[] = {
        {replace(text, "\"salt\":\"" + b64::serialize(env->salt) + "\",", ""), "missing field `salt`"},
        {replace(text, "\"recovery\"", "\"Recovery\""),
         "unknown variant `Recovery`, expected one of `passphrase`, `os_credential`, `recovery`, `device`, "
         "`emergency`"},
        {replace(text, "\"recovery\"", "\"backup\""), "unknown variant `backup`"},
        {replace(text, "\"recovery\"", "2"), "expected value"},
        {replace(text, env->id.to_string(), "not-a-uuid"), "UUID parsing failed: invalid character"},
        {replace(text, "\"version\":1,\"kdf\"", "\"version\":-1,\"kdf\""),
         "invalid value: integer `-1`, expected u32"},
        {replace(text, "\"t_cost\":1", "\"t_cost\":1,\"t_cost\":1"), "duplicate field `t_cost`"},
    };
    for (const auto& c : cases) {
        auto r = KeyEnvelope::from_bytes(as_bytes(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, CryptoError::Kind::Malformed);
        // Parser messages are wrapped behind "envelope parse: ", and only the beginning is
        // compared, so any text after the expected part is left open.
        EXPECT_EQ(r.error().message.rfind("envelope parse: " + c.error, 0), 0u) << r.error().message;
    }
}

}  // namespace
}  // namespace qf
