#include "src/backup/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/files.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "src/attachments/attachments.hpp"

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

struct SealedSpill::State {
    static constexpr std::size_t kSlots = 3;

    files::Fd fd{-1};
    Key32 key = Key32::random();
    std::array<SecretBytes, kSlots> slots;  // room for a piece and its tag each, made on first use
    std::size_t slot = 0;                   // the one being filled
    std::size_t filled = 0;
    std::uint64_t pieces = 0;
    std::uint64_t size = 0;
    bool finished = false;
    std::mutex failure_mutex;
    std::optional<VaultError> failure;  // the first failure of the writing thread
    attachments::SerialWork writer;     // last: it finishes its tasks before the rest goes

    std::optional<VaultError> failed() {
        std::lock_guard lock(failure_mutex);
        return failure;
    }
    void fail(VaultError e) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(e);
    }
    // Seals the piece in `slot` and writes it; on the writing thread.
    void write(std::size_t at, std::size_t plain, std::uint64_t index, bool last) {
        if (failed()) return;
        SecretBytes& piece = slots[at];
        const auto aad = piece_aad(index, last);
        std::span<std::uint8_t, aead::kNonceBytes> nonce(piece.data(), aead::kNonceBytes);
        if (auto sealed = aead::seal_in_place(key, aad, std::span(piece).subspan(kHead, plain + aead::kTagBytes), plain,
                                              nonce);
            !sealed)
            return fail(errors::from_crypto(sealed.error()));
        if (int e = files::write_all(fd.get(), ByteView(piece.data(), kHead + plain + aead::kTagBytes)); e != 0)
            fail(errors::from_errno(e));
    }
};

SealedSpill::SealedSpill(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SealedSpill::SealedSpill(SealedSpill&&) noexcept = default;
SealedSpill::~SealedSpill() = default;

std::uint64_t SealedSpill::size() const noexcept { return state_->size; }

VaultResult<SealedSpill> SealedSpill::create(const std::filesystem::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return tl::unexpected(errors::from_errno(errno));
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    return SealedSpill(std::move(state));
}

VaultResult<void> SealedSpill::seal_piece(bool last) {
    State& s = *state_;
    s.writer.post([&s, at = s.slot, plain = s.filled, index = s.pieces, last] { s.write(at, plain, index, last); });
    ++s.pieces;
    s.filled = 0;
    s.slot = (s.slot + 1) % State::kSlots;
    // The slot filled next was handed over kSlots pieces ago: once no more than kSlots - 1 are
    // pending, its piece is written.
    s.writer.wait_until_at_most(State::kSlots - 1);
    if (auto e = s.failed()) return tl::unexpected(std::move(*e));
    return {};
}

VaultResult<void> SealedSpill::append(ByteView plaintext) {
    State& s = *state_;
    if (s.finished) return tl::unexpected(VaultError::internal("spill file finished"));
    while (!plaintext.empty()) {
        SecretBytes& piece = s.slots[s.slot];
        if (piece.empty()) piece.resize(kRoom);
        const std::size_t take = std::min(plaintext.size(), piece_bytes - s.filled);
        std::memcpy(piece.data() + kHead + s.filled, plaintext.data(), take);
        s.filled += take;
        s.size += take;
        plaintext = plaintext.subspan(take);
        if (s.filled == piece_bytes)
            if (auto sealed = seal_piece(false); !sealed) return sealed;
    }
    return {};
}

VaultResult<void> SealedSpill::finish() {
    State& s = *state_;
    if (s.finished) return {};
    if (s.slots[s.slot].empty()) s.slots[s.slot].resize(kRoom);
    if (auto sealed = seal_piece(true); !sealed) return sealed;
    s.writer.wait_until_at_most(0);
    if (auto e = s.failed()) return tl::unexpected(std::move(*e));
    s.finished = true;
    for (auto& slot : s.slots) slot = SecretBytes();
    return {};
}

namespace {

VaultResult<void> pread_all(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errors::from_errno(errno));
        if (n == 0) return tl::unexpected(damaged());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

VaultResult<void> SealedSpill::read_at(std::uint64_t offset, std::size_t length, std::uint8_t* out) const {
    const State& s = *state_;
    if (!s.finished) return tl::unexpected(VaultError::internal("spill file not finished"));
    if (offset % piece_bytes != 0 || offset > s.size || length > s.size - offset ||
        (length % piece_bytes != 0 && offset + length != s.size))
        return tl::unexpected(VaultError::internal("spill read not on its pieces"));
    // Every piece is full but the last, which holds the rest (nothing, when the rest is nothing).
    const std::uint64_t last_index = s.size / piece_bytes;
    constexpr std::uint64_t stored_full = kHead + piece_bytes + aead::kTagBytes;
    for (std::size_t done = 0; done < length;) {
        const std::uint64_t index = (offset + done) / piece_bytes;
        const bool last = index == last_index;
        const std::size_t plain = last ? static_cast<std::size_t>(s.size % piece_bytes) : piece_bytes;
        // The nonce apart, the ciphertext and its tag where the plaintext goes: the next piece
        // writes over the tag.
        std::array<std::uint8_t, aead::kNonceBytes> nonce;
        if (auto r = pread_all(s.fd.get(), nonce.data(), nonce.size(), index * stored_full); !r) return r;
        if (auto r = pread_all(s.fd.get(), out + done, plain + aead::kTagBytes, index * stored_full + kHead); !r)
            return r;
        const auto aad = piece_aad(index, last);
        auto opened = aead::open_in_place(s.key, aad, nonce, std::span(out + done, plain + aead::kTagBytes));
        if (!opened) return tl::unexpected(damaged());
        done += plain;
        if (last) break;
    }
    return {};
}

}  // namespace qf::backup
