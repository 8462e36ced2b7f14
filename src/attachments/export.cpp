#include <optional>
#include <system_error>

#include "src/attachments/operations.hpp"
#include "src/attachments/rows.hpp"
#include "src/files.hpp"
#include "src/records/storage.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::attachments {

VaultResult<void> export_attachment(vault::UnlockedVault& vault, std::string_view attachment_id,
                                    const std::filesystem::path& dest_path) {
    std::error_code ec;
    if (std::filesystem::is_directory(dest_path, ec))
        return tl::unexpected(VaultError::invalid_input("destination is a directory"));

    // The temporary file is made only once the first chunk has opened, and it takes the
    // destination's place only after the last one has: a blob that fails anywhere leaves no
    // plaintext behind and the destination untouched.
    std::optional<files::WholeFileWriter> out;
    auto record_id = read_blob_streamed(vault, attachment_id, [&](ByteView plain) -> VaultResult<void> {
        if (!out) {
            auto created = files::WholeFileWriter::create(dest_path);
            if (!created) return tl::unexpected(created.error());
            out.emplace(std::move(*created));
        }
        return out->write(plain);
    });
    if (!record_id) return tl::unexpected(record_id.error());
    if (!out) return tl::unexpected(VaultError::vault_corrupt("attachment has no chunks"));
    if (auto committed = out->commit(); !committed) return committed;

    return records::record_event(vault, *record_id, audit::events::attachment_exported,
                                 "Attachment exported to disk (plaintext)", std::nullopt);
}

}  // namespace qf::attachments
