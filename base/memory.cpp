#include "base/memory.hpp"

#include <malloc.h>

namespace qf::memory {

void tune_allocator() noexcept {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void return_free_memory() noexcept {
    malloc_trim(0);
}

}  // namespace qf::memory
