/*
 * Turns a crypto failure into a vault error, passing text on only for the two kinds that carry it.
 */
#include "crypto/error.hpp"

namespace qf::errors {

VaultError from_crypto(const CryptoError& error) {
    switch (error.kind) {
        case CryptoError::Kind::Decrypt: return VaultError(ErrorCode::RecordDecryptFailed);
        case CryptoError::Kind::Malformed: return VaultError::vault_corrupt(error.message);
        case CryptoError::Kind::InvalidInput: return VaultError::invalid_input(error.message);
        // Both kinds leave the switch and share the generic internal error below.
        case CryptoError::Kind::KeyDerivation:
        case CryptoError::Kind::Encrypt: break;
    }
    return VaultError::internal("crypto operation failed");
}

}  // namespace qf::errors
