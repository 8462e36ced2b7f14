#include <atomic>
#include <memory>
#include <optional>
#include <system_error>

#include "src/attachments/operations.hpp"
#include "src/attachments/ordered_work.hpp"
#include "src/attachments/content.hpp"
#include "base/files.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::attachments {

VaultResult<void> export_attachment(vault::UnlockedVault& vault, std::string_view attachment_id,
                                    const std::filesystem::path& dest_path) {
    std::error_code ec;
    if (std::filesystem::is_directory(dest_path, ec))
        return tl::unexpected(VaultError::invalid_input("destination is a directory"));

    // The temporary file is made only once the first chunk has opened, and it takes the
    // destination's place only after the last one has: a blob that fails anywhere leaves no
    // plaintext behind and the destination untouched. Chunks are written on a thread of their own
    // while the next ones are read and opened; the first failed write stops the export.
    std::optional<files::WholeFileWriter> out;
    std::optional<VaultError> write_error;  // set by the writing thread, read once it is idle
    std::atomic<bool> write_failed = false;
    // Chunk buffers go back to the reader once written (declared before the thread that gives them).
    BufferPool pool;
    SerialWork writing;
    auto record_id = read_blob_streamed(vault, attachment_id, [&](ChunkBytes plain) -> VaultResult<void> {
        if (!out) {
            files::WholeFileWriter::remove_abandoned(dest_path);
            auto created = files::WholeFileWriter::create(dest_path, files::WholeFileWriter::Flush::AsWritten);
            if (!created) return tl::unexpected(created.error());
            out.emplace(std::move(*created));
        }
        if (write_failed.load(std::memory_order_acquire)) return tl::unexpected(*write_error);
        writing.wait_until_at_most(1);
        writing.post([&, piece = std::make_shared<ChunkBytes>(std::move(plain))] {
            if (write_failed.load(std::memory_order_relaxed)) return;
            if (auto w = out->write(*piece); !w) {
                write_error = w.error();
                write_failed.store(true, std::memory_order_release);
            }
            pool.give(std::move(*piece));
        });
        return {};
    }, &pool);
    writing.wait_until_at_most(0);
    if (!record_id) return tl::unexpected(record_id.error());
    if (write_error) return tl::unexpected(*write_error);
    if (!out) return tl::unexpected(VaultError::vault_corrupt("attachment has no chunks"));
    if (auto committed = out->commit(); !committed) return committed;

    return audit::append(vault.audit_log(),
                         {audit::events::attachment_exported, "Attachment exported to disk (plaintext)", *record_id});
}

}  // namespace qf::attachments
