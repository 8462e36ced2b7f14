// The recovery package reader, on bytes from outside: a package file the user points at. Whatever
// the bytes, the check ends with a checked package or one of its four integrity refusals; a package
// that passes is written out again and passes again. The input is also tried as the envelope
// inside a package with a matching integrity value, so the envelope reader is reached past the hash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "src/recovery/recovery.hpp"

namespace {

using qf::recovery::CheckedPackage;

void check_refusal(const qf::VaultError& e) {
    if (e.code() != qf::ErrorCode::BackupIntegrityFailed) __builtin_trap();
    const std::string& d = e.detail();
    if (d != "recovery package too large" && d != "recovery envelope parse" &&
        d != "recovery package integrity" && !d.starts_with("recovery package: "))
        __builtin_trap();
}

void check_round_trip(const CheckedPackage& checked) {
    const auto again = qf::recovery::check_package(qf::as_bytes(qf::recovery::package_text(
        qf::recovery::make_package(checked.vault_id, checked.envelope, "2026-01-01T00:00:00Z"))));
    if (!again || again->vault_id != checked.vault_id || !(again->envelope == checked.envelope))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qf::ByteView bytes(data, size);
    auto checked = qf::recovery::check_package(bytes);
    if (checked) {
        check_round_trip(*checked);
    } else {
        check_refusal(checked.error());
    }

    // The input as the envelope of a package whose integrity value fits it.
    auto envelope = qf::KeyEnvelope::from_bytes(bytes);
    qf::recovery::RecoveryPackage wrapped;
    wrapped.vault_id = "fuzz-vault";
    wrapped.created_at = "2026-01-01T00:00:00Z";
    wrapped.envelope.assign(bytes.begin(), bytes.end());
    wrapped.instructions = std::string(qf::recovery::kInstructions);
    wrapped.integrity = qf::recovery::recovery_integrity(
        wrapped.vault_id, envelope ? envelope->created_at : "", wrapped.envelope);
    auto inner = qf::recovery::check_package(qf::as_bytes(qf::recovery::package_text(wrapped)));
    if (bool(inner) != bool(envelope)) {
        // Only the size limit may refuse a readable envelope once it is written out as numbers.
        if (!(envelope && inner.error().detail() == "recovery package too large")) __builtin_trap();
    }
    if (inner) check_round_trip(*inner);
    return 0;
}
