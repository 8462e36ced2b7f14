/*
 * Tests Argon2id key derivation from the library upwards: the raw library against a published
 * vector, then the default parameters against the command-line tool, then the parameter checks,
 * determinism and the JSON form. derive_key applies the cost policy and derive_key_unchecked does
 * not, and many tests run both to show that the policy decides only what is accepted, not which
 * key results. Most derivations use costs near the 8 MiB floor, which keeps them cheap.
 */
#include "crypto/kdf.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/crypto/test_hex.hpp"

namespace qf {
namespace {

const Bytes kSalt16(16, 0x5a);
// The lowest costs the policy accepts: 8192 KiB, one pass and one lane. Going one lower in any of
// the three is refused in PolicyChecksInOrder.
const KdfParams kFloor{"argon2id", 1, 8192, 1, 1};

// Arguments run memory in KiB, passes, lanes, the order of the struct's own fields; the version is
// fixed at 1.
KdfParams with(std::uint32_t m, std::uint32_t t, std::uint32_t p, std::string alg = "argon2id") {
    return {std::move(alg), 1, m, t, p};
}

// RFC 9106 section 5.3: Argon2id v1.3 with a secret and associated data. Our derivation uses
// neither, so this checks the library we build on through its full interface.
TEST(Kdf, LibArgon2ReproducesTheRfc9106Vector) {
    Bytes pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
    // Zeroing the context leaves the allocator callbacks null, which makes the library use its
    // default allocation, and clears the flags.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 32;
    ctx.pwd = pwd.data();
    ctx.pwdlen = 32;
    ctx.salt = salt.data();
    ctx.saltlen = 16;
    ctx.secret = secret.data();
    ctx.secretlen = 8;
    ctx.ad = ad.data();
    ctx.adlen = 12;
    ctx.t_cost = 3;
    // 32 KiB is the least Argon2 allows for four lanes, at 8 KiB per lane.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(test::hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The default parameters (128 MiB, 3 passes, 4 lanes) against Debian's argon2 tool, in both modes.
TEST(Kdf, DefaultParametersMatchTheArgon2Tool) {
    const std::string salt = "0123456789abcdef0123456789abcdef";
    const std::string pass = "correct horse battery staple";
    // The tool takes the salt as an argument and uses its 32 characters as they are, so the test
    // passes the same text bytes and does not decode them as hex. -k is in KiB, so 131072 is 128
    // MiB, and -r prints only the hex digest. Errors are dropped, so a missing tool leaves no
    // output and the test skips.
    FILE* p = popen(
        ("printf '%s' '" + pass + "' | argon2 " + salt + " -id -t 3 -k 131072 -p 4 -l 32 -r 2>/dev/null")
            .c_str(),
        "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    std::string expected(fgets(buf, sizeof buf, p) ? buf : "");
    pclose(p);
    if (expected.empty()) GTEST_SKIP() << "the argon2 tool is not installed";
    // Cuts off the newline after the 64 hex digits.
    expected = expected.substr(0, 64);

    const KdfParams params = kdf::default_params();
    // The command above spells these numbers out, so a changed default must fail here first and be
    // changed in both places.
    EXPECT_EQ(params, (KdfParams{"argon2id", 1, 131072, 3, 4}));
    auto with_policy = kdf::derive_key(as_bytes(pass), as_bytes(salt), params);
    auto without = kdf::derive_key_unchecked(as_bytes(pass), as_bytes(salt), params);
    ASSERT_TRUE(with_policy && without);
    EXPECT_EQ(test::hex(with_policy->view()), expected);
    EXPECT_TRUE(with_policy->ct_eq(*without));
}

TEST(Kdf, PolicyChecksInOrder) {
    struct Case {
        KdfParams params;
        std::size_t salt;
        bool policy;
        std::optional<CryptoError> error;  // none: accepted
    };
    const auto invalid = [](const char* t) { return std::optional(CryptoError::invalid_input(t)); };
    const auto mem_floor = invalid("argon2 memory cost below safe floor (8 MiB)");
    const auto cost_floor = invalid("argon2 cost below floor");
    const auto mem_ceiling = invalid("argon2 memory cost above safe ceiling (1 GiB)");
    const auto cost_ceiling = invalid("argon2 cost above safe ceiling");
    // Limits are tested in pairs: 8192 KiB passes and 8191 does not, 16 passes succeed and 17 do
    // not. The order rows break two rules at once to show which is reported: 2000000 KiB with 0
    // passes is over the ceiling and under the cost floor, and the cost floor wins. Without the
    // policy, Argon2's own limits remain: 64 KiB is too little for 16 lanes, which need 128, and
    // 16777216 lanes is one more than it allows.
    const Case cases[] = {
        {with(8192, 1, 1), 16, true, std::nullopt},
        {with(8191, 1, 1), 16, true, mem_floor},
        {with(1048576, 1, 1), 16, true, std::nullopt},
        {with(1048577, 1, 1), 16, true, mem_ceiling},
        {with(8192, 0, 1), 16, true, cost_floor},
        {with(8192, 1, 0), 16, true, cost_floor},
        {with(8192, 16, 1), 16, true, std::nullopt},
        {with(8192, 1, 16), 16, true, std::nullopt},
        {with(8192, 17, 1), 16, true, cost_ceiling},
        {with(8192, 1, 17), 16, true, cost_ceiling},
        {with(8192, 1, 16777216), 16, true, cost_ceiling},
        // order: algorithm, memory floor, cost floor, memory ceiling, cost ceiling, salt
        {with(0, 1, 1, "scrypt"), 16, true, invalid("unsupported KDF: scrypt")},
        {with(8192, 1, 1, "Argon2id"), 0, true, invalid("unsupported KDF: Argon2id")},
        {with(4096, 0, 1), 16, true, mem_floor},
        {with(2000000, 0, 1), 16, true, cost_floor},
        {with(2000000, 17, 1), 16, true, mem_ceiling},
        {with(8192, 17, 1), 15, true, cost_ceiling},
        {with(8192, 1, 1), 15, true, invalid("salt too short")},
        // without the policy: only the algorithm, the salt and Argon2's own limits
        {with(8192, 1, 1, "Argon2id"), 16, false, invalid("unsupported KDF")},
        {with(8192, 1, 1, "argon2i"), 0, false, invalid("unsupported KDF")},
        {with(8192, 1, 1), 15, false, invalid("salt too short")},
        {with(64, 1, 16), 16, false, CryptoError::key_derivation()},
        {with(7, 1, 1), 16, false, CryptoError::key_derivation()},
        {with(4096, 0, 1), 16, false, CryptoError::key_derivation()},
        {with(4096, 1, 0), 16, false, CryptoError::key_derivation()},
        {with(4096, 1, 16777216), 16, false, CryptoError::key_derivation()},
        {with(4096, 1, 1), 16, false, std::nullopt},
        {with(4096, 20, 1), 15, false, invalid("salt too short")},
    };
    for (const auto& c : cases) {
        // Only the salt's length matters to these checks, so its content is a constant.
        const Bytes salt(c.salt, 0x11);
        // Without the policy, only the derivation below it checks: its checks stand for check_params.
        const auto derive = [&] {
            return c.policy ? kdf::derive_key(as_bytes("pw"), salt, c.params)
                            : kdf::derive_key_unchecked(as_bytes("pw"), salt, c.params);
        };
        // Dropping the key with map gives both branches the same result type. With the policy,
        // this step calls check_params alone and derives nothing.
        auto r = c.policy ? kdf::check_params(c.params, salt) : derive().map([](const Key32&) {});
        const std::string label = c.params.algorithm + " m=" + std::to_string(c.params.m_cost_kib) +
                                  " t=" + std::to_string(c.params.t_cost) +
                                  " p=" + std::to_string(c.params.parallelism) +
                                  " salt=" + std::to_string(c.salt) + (c.policy ? " policy" : "");
        if (!c.error) {
            // The streamed r.error() is evaluated only when the expectation fails, that is, when
            // there is an error to read.
            EXPECT_TRUE(r) << label << ": " << r.error().message;
            // Accepted policy rows end here without a derivation, so the 1 GiB row never allocates
            // that memory.
            continue;
        }
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error(), *c.error) << label << ": " << r.error().message;
        // derive_key refuses the same way, before allocating anything.
        auto d = derive();
        ASSERT_FALSE(d) << label;
        EXPECT_EQ(d.error(), *c.error) << label;
    }
}

TEST(Kdf, DerivationIsDeterministicAndIgnoresTheVersion) {
    auto a = kdf::derive_key(as_bytes("pass"), kSalt16, kFloor);
    ASSERT_TRUE(a);
    // The version is stored with the parameters but does not enter the derivation: 0 and 99 must
    // give the key that version 1 gave.
    for (std::uint32_t version : {0u, 99u}) {
        KdfParams p = kFloor;
        p.version = version;
        auto b = kdf::derive_key(as_bytes("pass"), kSalt16, p);
        ASSERT_TRUE(b);
        EXPECT_TRUE(a->ct_eq(*b)) << version;
    }
    Bytes other_salt = kSalt16;
    // Flips one bit in the last byte, 0x5a to 0x5b, so a derivation that ignored the end of the
    // salt would be caught.
    other_salt[15] ^= 1;
    EXPECT_FALSE(a->ct_eq(*kdf::derive_key(as_bytes("pass"), other_salt, kFloor)));
    // The trailing space must count: passphrases are not trimmed.
    EXPECT_FALSE(a->ct_eq(*kdf::derive_key(as_bytes("pass "), kSalt16, kFloor)));
    // Below the policy floor, allowed without it.
    EXPECT_TRUE(kdf::derive_key_unchecked(as_bytes("pass"), kSalt16, with(4096, 1, 1)));
    // Lanes computed on threads give the single-threaded result (checked against the library).
    const KdfParams four = with(8192, 1, 4);
    auto ours = kdf::derive_key(as_bytes("pass"), kSalt16, four);
    Bytes single(32);
    // The library takes passes before memory, so 1, 8192, 4 here matches with(8192, 1, 4) above.
    ASSERT_EQ(argon2id_hash_raw(1, 8192, 4, "pass", 4, kSalt16.data(), kSalt16.size(), single.data(), 32),
              ARGON2_OK);
    EXPECT_EQ(Bytes(ours->view().begin(), ours->view().end()), single);
}

TEST(Kdf, ParamsJsonReadsByTheSharedRules) {
    const std::string text =
        R"({"algorithm":"argon2id","version":1,"m_cost_kib":131072,"t_cost":3,"parallelism":4})";
    json::Writer w;
    contracts::write(w, kdf::default_params());
    // Compared as exact text, which fixes the key order and the absence of spaces.
    EXPECT_EQ(w.str(), text);
    auto back = contracts::read_document<KdfParams>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kdf::default_params());
    // The array form is positional, in the order in which the object's keys are written.
    EXPECT_EQ(*contracts::read_document<KdfParams>(R"(["argon2id",1,131072,3,4])"), kdf::default_params());
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the last character of a bad number, or at the closing
    // bracket when something is missing. 4294967296 is one past the largest u32, and 131072.0 is
    // refused although its value is whole.
    const Case cases[] = {
        {R"({"algorithm":"argon2id","m_cost_kib":131072,"t_cost":3,"parallelism":4})",
         "missing field `version` at line 1 column 71"},
        {R"({"algorithm":"argon2id","version":1,"m_cost_kib":4294967296,"t_cost":3,"parallelism":4})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
        {R"({"algorithm":"argon2id","version":1,"m_cost_kib":131072.0,"t_cost":3,"parallelism":4})",
         "invalid type: floating point `131072.0`, expected u32 at line 1 column 57"},
        {R"(["argon2id",1,131072,3])",
         "invalid length 4, expected struct KdfParams with 5 elements at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto r = contracts::read_document<KdfParams>(std::string(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace qf
