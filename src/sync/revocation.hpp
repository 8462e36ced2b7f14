// How a revoked device learns that it was revoked. The registry never travels, so a device that
// withdrew trust from another leaves a signed notice in the shared folder for it:
//
//   {root}/{vault}/revoked/{revoked device id}/{signing device id}.json
//
// The revoked device reads the notices addressed to it at the start of every run; one signed by a
// device it trusts makes it mark itself revoked and stop synchronising. The vault's keys are shared
// by all its devices, so a notice takes nothing back: it only stops the revoked device from
// pushing and tells its user.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/device.hpp"

namespace qf::sync {

struct RevocationNotice {
    std::uint8_t v = 1;
    std::string vault;      // the vault pseudonym
    std::string device_id;  // the device revoked
    std::string state;      // "revoked", "lost" or "compromised"
    std::string revoked_at;
    std::string by;  // the device that revoked it and signed the notice
    Bytes sig;       // Ed25519 over notice_signing_context
    bool operator==(const RevocationNotice&) const = default;
};

// The largest notice read (notices are a few hundred bytes).
inline constexpr std::uint64_t kMaxNoticeBytes = 4096;
// The most notices read for one device in a run; a folder holding more has been tampered with.
inline constexpr std::size_t kMaxNotices = 64;

Bytes notice_signing_context(const RevocationNotice& notice);
void sign_notice(const DeviceIdentity& author, RevocationNotice& notice);
bool verify_notice(ByteView public_signing_key, const RevocationNotice& notice);

Bytes notice_to_bytes(const RevocationNotice& notice);
// SYNC_SIGNATURE_INVALID, without a detail, for anything that is not a notice.
VaultResult<RevocationNotice> read_notice(ByteView bytes);

}  // namespace qf::sync

namespace qf::contracts {
template <>
inline constexpr auto contract<sync::RevocationNotice> =
    Contract{"RevocationNotice",
             Unknown::Ignore,
             F("v", &sync::RevocationNotice::v),
             F("vault", &sync::RevocationNotice::vault),
             F("device_id", &sync::RevocationNotice::device_id),
             F("state", &sync::RevocationNotice::state),
             F("revoked_at", &sync::RevocationNotice::revoked_at),
             F("by", &sync::RevocationNotice::by),
             F("sig", &sync::RevocationNotice::sig, base64)};
}  // namespace qf::contracts
