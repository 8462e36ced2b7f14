#include "base/memory.hpp"

#include <malloc.h>

#include "base/bytes.hpp"

namespace qf::memory {

void tune_allocator() noexcept {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_bytes));
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void return_free_memory() noexcept {
    malloc_trim(0);
}

[[gnu::noinline]] void scrub_stack() noexcept {
    char area[scrub_stack_bytes];
    secure_wipe(area, sizeof area);
    // The area counts as used, so the wipe is not dropped with it.
    asm volatile("" : : "r"(area) : "memory");
#if defined(__x86_64__)
    // The vector registers still hold the last pieces that were copied (memcpy moves 16 or 32
    // bytes at a time); the next lazily bound call or signal would save them onto the stack.
    // With AVX-512, glibc's copies use registers 16-31, which vzeroall leaves alone. The compiler
    // is given no code that uses them, so they need no clobber.
    if (__builtin_cpu_supports("avx512f")) {
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31" ::);
    }
    if (__builtin_cpu_supports("avx")) {
        asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                     "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    } else {
        asm volatile(
            "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
            "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
            "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
            "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                  "xmm12", "xmm13", "xmm14", "xmm15");
    }
#endif
}

}  // namespace qf::memory
