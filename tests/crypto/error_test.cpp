// The conversion of the cryptography's errors into the error model: each kind to its code and detail.
#include "base/error.hpp"
#include "crypto/error.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

// CryptoError kinds reach callers only through errors::from_crypto, so the table pins which kinds
// keep their own message and which are reduced to a fixed or empty one.
TEST(VaultErrorConversions, CryptoErrorsByKind) {
    struct Case {
        CryptoError in;
        ErrorCode code;
        std::string detail;
    };
    // Key derivation and encryption failures end up indistinguishable, sharing Internal and one
    // fixed text. Only malformed and invalid_input pass their own text on as the detail.
    for (const Case& c : {Case{CryptoError::key_derivation(), ErrorCode::Internal, "crypto operation failed"},
                          Case{CryptoError::encrypt(), ErrorCode::Internal, "crypto operation failed"},
                          Case{CryptoError::decrypt(), ErrorCode::RecordDecryptFailed, ""},
                          Case{CryptoError::malformed("bad nonce"), ErrorCode::VaultCorrupt, "bad nonce"},
                          Case{CryptoError::invalid_input("too short"), ErrorCode::InvalidInput, "too short"}}) {
        const VaultError e = errors::from_crypto(c.in);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.detail(), c.detail);
    }
    // The empty detail of a decryption failure must become an absent technical field in the
    // payload, not an empty string.
    const ErrorPayload decrypt = errors::from_crypto(CryptoError::decrypt()).to_payload();
    EXPECT_EQ(decrypt.severity, "error");
    EXPECT_FALSE(decrypt.technical.has_value());
    const ErrorPayload corrupt = errors::from_crypto(CryptoError::malformed("bad nonce")).to_payload();
    EXPECT_EQ(corrupt.severity, "critical");
    EXPECT_EQ(corrupt.technical, "bad nonce");
}

}  // namespace
}  // namespace qf
