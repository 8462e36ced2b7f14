// Plaintext parked on disk while its real key is not yet known (the backup key is still being
// derived): written in pieces sealed under a one-time random key that lives only in memory, then
// read back once, in order. The file alone opens to nothing; a piece changed, moved or cut off is
// refused when read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::backup {

class SealedSpill {
  public:
    // Plaintext bytes per sealed piece. A writer holds a few pieces: one being filled, the others
    // sealed and written meanwhile on a thread of its own, in order.
    static constexpr std::size_t piece_bytes = 64 * 1024;

    // A new owner-only file at `path` (never an existing file or a link).
    static VaultResult<SealedSpill> create(const std::filesystem::path& path);
    SealedSpill(SealedSpill&&) noexcept;
    SealedSpill& operator=(SealedSpill&&) = delete;
    ~SealedSpill();

    VaultResult<void> append(ByteView plaintext);
    // Seals what is left and waits until every piece is written; nothing more may be appended.
    VaultResult<void> finish();
    // The plaintext bytes appended.
    std::uint64_t size() const noexcept;

    // After finish: the plaintext bytes [offset, offset + length) put at `out`, which has room for
    // aead::kTagBytes bytes more; `offset` starts a piece and the range ends at a piece's end or at
    // the end of the spill. Safe on several threads at once. Damage to the file is INTERNAL
    // "spill file damaged".
    VaultResult<void> read_at(std::uint64_t offset, std::size_t length, std::uint8_t* out) const;

  private:
    struct State;
    explicit SealedSpill(std::unique_ptr<State> state) noexcept;
    VaultResult<void> seal_piece(bool last);

    std::unique_ptr<State> state_;  // where the writing thread finds it, wherever this object moves
};

}  // namespace qf::backup
