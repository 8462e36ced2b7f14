#include "base/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qf::random {
void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; without it no primitive may be used.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

void fill(std::span<std::uint8_t> out) {
    // An empty span may carry a null pointer, which randombytes_buf must not be given.
    if (out.empty()) return;
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint32_t uniform(std::uint32_t upper_bound) {
    ensure_sodium();
    // randombytes_uniform rejects the biased tail of the range.
    return randombytes_uniform(upper_bound);
}

}  // namespace qf::random
