#include "base/random.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace qf::random {
void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; without it no primitive may be used.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

namespace {

// Small draws (nonces, identifiers, keys: a record write makes about twenty) come from a pool of
// the source's bytes, drawn a page at a time: one call to the source costs more than sealing a
// field. Each draw is wiped from the pool as it is handed out, so no byte is handed out twice. The
// pool's page is wiped in a forked child (MADV_WIPEONFORK), which then finds it empty and draws
// its own; it is kept out of core dumps too. Where the page cannot be had so, every draw goes to
// the source.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kLargestPooled = 256;

struct PoolPage {
    std::size_t left;  // unused bytes at the end of `bytes`; 0 in a page wiped on fork
    std::uint8_t bytes[kPage - sizeof(std::size_t)];
};
static_assert(sizeof(PoolPage) == kPage);

class Pool {
public:
    Pool() noexcept {
        void* at = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        if (::madvise(at, kPage, MADV_WIPEONFORK) != 0) {
            ::munmap(at, kPage);
            return;
        }
        (void)::madvise(at, kPage, MADV_DONTDUMP);
        page_ = static_cast<PoolPage*>(at);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        if (page_ == nullptr) return;
        sodium_memzero(page_, kPage);
        ::munmap(page_, kPage);
    }

    // False when there is no pool: the caller draws from the source.
    bool take(std::span<std::uint8_t> out) noexcept {
        if (page_ == nullptr || out.size() > kLargestPooled) return false;
        if (page_->left < out.size()) {
            randombytes_buf(page_->bytes, sizeof page_->bytes);
            page_->left = sizeof page_->bytes;
        }
        std::uint8_t* from = page_->bytes + (sizeof page_->bytes - page_->left);
        std::memcpy(out.data(), from, out.size());
        sodium_memzero(from, out.size());
        page_->left -= out.size();
        return true;
    }

private:
    PoolPage* page_ = nullptr;
};

}  // namespace

void fill(std::span<std::uint8_t> out) {
    // An empty span may carry a null pointer, which randombytes_buf must not be given.
    if (out.empty()) return;
    ensure_sodium();
    thread_local Pool pool;
    if (!pool.take(out)) randombytes_buf(out.data(), out.size());
}

std::uint32_t uniform(std::uint32_t upper_bound) {
    ensure_sodium();
    // randombytes_uniform rejects the biased tail of the range.
    return randombytes_uniform(upper_bound);
}

}  // namespace qf::random
