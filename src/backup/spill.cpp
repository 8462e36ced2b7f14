#include "src/backup/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "crypto/aead.hpp"

namespace qf::backup {

namespace {

// A piece on disk: its nonce, then its ciphertext and tag.
constexpr std::size_t kHead = aead::kNonceBytes;
constexpr std::size_t kRoom = kHead + SealedSpill::piece_bytes + aead::kTagBytes;

// Each piece is bound to its place and to whether it ends the file.
std::array<std::uint8_t, 9> piece_aad(std::uint64_t index, bool last) noexcept {
    std::array<std::uint8_t, 9> aad{};
    for (int k = 0; k < 8; ++k) aad[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(index >> (8 * k));
    aad[8] = last ? 1 : 0;
    return aad;
}

VaultError damaged() { return VaultError::internal("spill file damaged"); }

}  // namespace

VaultResult<SealedSpill> SealedSpill::create(const std::filesystem::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return tl::unexpected(errors::from_errno(errno));
    return SealedSpill(std::move(fd));
}

VaultResult<void> SealedSpill::seal_piece(bool last) {
    if (piece_.empty()) piece_.resize(kRoom);
    const auto aad = piece_aad(pieces_, last);
    std::span<std::uint8_t, aead::kNonceBytes> nonce(piece_.data(), aead::kNonceBytes);
    if (auto sealed = aead::seal_in_place(key_, aad, std::span(piece_).subspan(kHead, filled_ + aead::kTagBytes),
                                          filled_, nonce);
        !sealed)
        return tl::unexpected(errors::from_crypto(sealed.error()));
    if (int e = files::write_all(fd_.get(), ByteView(piece_.data(), kHead + filled_ + aead::kTagBytes)); e != 0)
        return tl::unexpected(errors::from_errno(e));
    ++pieces_;
    filled_ = 0;
    return {};
}

VaultResult<void> SealedSpill::append(ByteView plaintext) {
    if (finished_) return tl::unexpected(VaultError::internal("spill file finished"));
    while (!plaintext.empty()) {
        if (piece_.empty()) piece_.resize(kRoom);
        const std::size_t take = std::min(plaintext.size(), piece_bytes - filled_);
        std::memcpy(piece_.data() + kHead + filled_, plaintext.data(), take);
        filled_ += take;
        size_ += take;
        plaintext = plaintext.subspan(take);
        if (filled_ == piece_bytes)
            if (auto sealed = seal_piece(false); !sealed) return sealed;
    }
    return {};
}

VaultResult<void> SealedSpill::finish() {
    if (finished_) return {};
    if (auto sealed = seal_piece(true); !sealed) return sealed;
    finished_ = true;
    piece_ = SecretBytes();
    return {};
}

VaultResult<void> SealedSpill::read_back(const Sink& sink) const {
    if (!finished_) return tl::unexpected(VaultError::internal("spill file not finished"));
    // Every piece is full but the last, which holds the rest (nothing, when the rest is nothing).
    const std::uint64_t full = size_ / piece_bytes;
    SecretBytes piece(kRoom);
    std::uint64_t offset = 0;
    for (std::uint64_t index = 0; index <= full; ++index) {
        const bool last = index == full;
        const std::size_t plain = last ? static_cast<std::size_t>(size_ % piece_bytes) : piece_bytes;
        const std::size_t stored = kHead + plain + aead::kTagBytes;
        std::size_t done = 0;
        while (done < stored) {
            const ssize_t n = ::pread(fd_.get(), piece.data() + done, stored - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return tl::unexpected(errors::from_errno(errno));
            if (n == 0) return tl::unexpected(damaged());
            done += static_cast<std::size_t>(n);
        }
        offset += stored;
        const auto aad = piece_aad(index, last);
        auto opened = aead::open_in_place(key_, aad, ByteView(piece.data(), kHead),
                                          std::span(piece).subspan(kHead, plain + aead::kTagBytes));
        if (!opened) return tl::unexpected(damaged());
        if (auto sent = sink(ByteView(piece.data() + kHead, *opened)); !sent) return sent;
    }
    return {};
}

}  // namespace qf::backup
