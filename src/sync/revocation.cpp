/*
 * Turns a revocation notice into signed bytes and back. Signing and verification both rebuild the
 * same context from the notice's fields, so changing a covered field, even the version, makes the
 * check fail. Reading tests only size and form: the caller still has to compare vault and device
 * and verify the signature.
 */
#include "src/sync/revocation.hpp"

#include "crypto/aad.hpp"

namespace qf::sync {

Bytes notice_signing_context(const RevocationNotice& n) {
    const std::string v = std::to_string(n.v);
    return aad::context({{"notice", "revoked"},
                         {"v", v},
                         {"vault", n.vault},
                         {"device", n.device_id},
                         {"state", n.state},
                         {"at", n.revoked_at},
                         {"by", n.by}});
}

void sign_notice(const DeviceIdentity& author, RevocationNotice& notice) {
    const Signature sig = author.sign(notice_signing_context(notice));
    notice.sig.assign(sig.begin(), sig.end());
}

bool verify_notice(ByteView public_signing_key, const RevocationNotice& notice) {
    return device::verify_signature(public_signing_key, notice_signing_context(notice), notice.sig);
}

Bytes notice_to_bytes(const RevocationNotice& notice) { return contracts::to_bytes(notice, 512); }

VaultResult<RevocationNotice> read_notice(ByteView bytes) {
    // Checked before parsing, so an oversized input costs no parse; exactly 4096 bytes still
    // passes.
    if (bytes.size() > kMaxNoticeBytes) return tl::unexpected(VaultError(ErrorCode::SyncSignatureInvalid));
    auto read = contracts::read_outside_document<RevocationNotice>(bytes);
    if (!read) return tl::unexpected(VaultError(ErrorCode::SyncSignatureInvalid));
    return std::move(*read);
}

}  // namespace qf::sync
