// Plaintext parked on disk while its real key is not yet known (the backup key is still being
// derived): written in pieces sealed under a one-time random key that lives only in memory, then
// read back once, in order. The file alone opens to nothing; a piece changed, moved or cut off is
// refused when read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace qf::backup {

class SealedSpill {
  public:
    // Plaintext bytes per sealed piece: all the memory a writer holds.
    static constexpr std::size_t piece_bytes = 64 * 1024;

    // A new owner-only file at `path` (never an existing file or a link).
    static VaultResult<SealedSpill> create(const std::filesystem::path& path);

    VaultResult<void> append(ByteView plaintext);
    // Seals what is left; nothing more may be appended.
    VaultResult<void> finish();
    // The plaintext bytes appended.
    std::uint64_t size() const noexcept { return size_; }

    // After finish: the plaintext again, from the first byte, in pieces handed to `sink` (each
    // valid during the call). Damage to the file is INTERNAL "spill file damaged".
    using Sink = std::function<VaultResult<void>(ByteView piece)>;
    VaultResult<void> read_back(const Sink& sink) const;

  private:
    explicit SealedSpill(files::Fd fd) noexcept : fd_(std::move(fd)), key_(Key32::random()) {}
    VaultResult<void> seal_piece(bool last);

    files::Fd fd_;
    Key32 key_;
    SecretBytes piece_;  // room for a piece and its tag, made on first use
    std::size_t filled_ = 0;
    std::uint64_t pieces_ = 0;
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

}  // namespace qf::backup
