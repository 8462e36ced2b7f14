#include "crypto/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qf::random {
namespace {
void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; without it no primitive may be used.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}
}  // namespace

void fill(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint32_t uniform(std::uint32_t upper_bound) {
    ensure_sodium();
    // randombytes_uniform rejects the biased tail of the range.
    return randombytes_uniform(upper_bound);
}

}  // namespace qf::random
