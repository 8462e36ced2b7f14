/*
 * Seals one record to an outside recipient's public key, and opens such a package again. Export
 * goes from key text through the record view and a JSON body to the sealed box, the file and last
 * the audit event; opening runs back from identity and file to box, plaintext and body. Both
 * directions depend on share_label and on the same contracts, so a change to either must suit
 * both.
 */
#include "src/sharing/share.hpp"

#include "base/clock.hpp"
#include "base/json/write.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/sharing/exchange_file.hpp"
#include "src/sharing/recipient.hpp"
#include "src/vault/vault.hpp"

namespace qf::sharing {
namespace detail {
// The details of "share_package_created": the record is named here, not in the event's column.
struct ShareCreated {
    // The member name matches the key in the event's JSON, hence its spelling.
    std::string recordId;
};
}  // namespace detail
}  // namespace qf::sharing

namespace qf::contracts {
// Must stand before export_record_package: a specialization has to be declared before the first
// use that needs it.
template <>
inline constexpr auto contract<sharing::detail::ShareCreated> =
    Contract{"ShareCreated", F("recordId", &sharing::detail::ShareCreated::recordId)};
}  // namespace qf::contracts

namespace qf::sharing {

VaultResult<void> export_record_package(vault::UnlockedVault& vault, std::string_view record_id,
                                        std::string_view recipient_key_text,
                                        const std::filesystem::path& dest_path) {
    // Decoded before the record is loaded, so malformed key text fails without any secret being
    // read.
    const auto recipient = decode_recipient_key(recipient_key_text);
    if (!recipient) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "recipient public key"));

    auto view = records::load_record_view(vault, record_id, true);
    if (!view) return tl::unexpected(view.error());

    SharePackageBody body;
    body.shared_at = clock::now_rfc3339();
    body.title = view->summary.title;
    body.record_type = view->summary.recordType;
    body.fields.reserve(view->fields.size());
    for (const FieldView& f : view->fields) {
        // An absent value and an empty one both become "", so the recipient cannot tell them
        // apart.
        body.fields.push_back(ShareField{f.fieldType, f.label, SecretString(f.value.value_or(""))});
    }
    const SecretString plaintext = contracts::to_secret_json(body, 1024);

    auto box = device::seal_to_public(*recipient, as_bytes(share_label), plaintext.bytes());
    // The key's length was not checked at decoding, so a key of the wrong size ends here.
    if (!box) return tl::unexpected(VaultError(ErrorCode::ExportFailed, "could not seal to recipient key"));
    if (auto written = write_exchange_file(dest_path, contracts::to_bytes(*box, plaintext.size() * 2));
        !written)
        return written;

    // Comes after the write, so a failed export leaves no event; if the append fails, its error is
    // returned with the package already at dest_path.
    return audit::append(vault.audit_log(),
                         {.type = audit::events::share_package_created,
                          .summary = "One-time encrypted share package written",
                          .details = audit::Details(detail::ShareCreated{std::string(record_id)})});
}

VaultResult<SecretString> open_share_bytes(ByteView package, const DeviceIdentity& recipient) {
    auto box = contracts::read_outside_document<SealedToPublic>(package);
    // The blob's version is outside what the seal covers: only the one version there is opens.
    if (!box || box->sealed.v != 1)
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "share package"));
    // The label must equal the one used for sealing, so an emergency package fails here even with
    // the right identity.
    auto plaintext = device::open_sealed(recipient, as_bytes(share_label), *box);
    if (!plaintext)
        return tl::unexpected(
            VaultError(ErrorCode::PermissionDenied, "package is not addressed to this identity"));
    auto body = contracts::read_outside_document<SharePackageBody>(plaintext->view());
    if (!body) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "share package body"));
    // Written anew from the parsed body rather than passed through: keys the contract does not
    // know are dropped.
    const SecretString compact = contracts::to_secret_json(*body, plaintext->size() + 64);
    return json::indented_secret(compact.view(), 2);
}

VaultResult<SecretString> open_record_package(const std::filesystem::path& package_path,
                                              std::string_view recipient_identity_text) {
    // The identity is read first, so a bad one is reported before the package file is touched.
    auto recipient = read_recipient_identity(recipient_identity_text);
    if (!recipient) return tl::unexpected(recipient.error());
    auto package = read_package_file(package_path);
    if (!package) return tl::unexpected(package.error());
    return open_share_bytes(*package, *recipient);
}

}  // namespace qf::sharing
