/*
 * Replaces the program's global operator new and delete so that heap use can be measured exactly.
 * Allocations pass through counted() and frees through release(), which keep process-wide atomic
 * totals shared by all threads. A HeapWatch notes those totals when constructed and reports
 * differences from them. Constructing one resets the shared peak and threshold, so a second watch
 * disturbs one still in use.
 */
#include "tests/memory_bounds/counting_heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_large_threshold{SIZE_MAX};
std::atomic<std::size_t> g_large{0};

void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = g_live.fetch_add(size) + size;
    // A failed exchange reloads peak, so the loop ends once this thread stores its total or
    // another has stored one at least as high.
    for (std::size_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    if (size >= g_large_threshold.load()) g_large.fetch_add(1);
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size must be read before the free, and by the same measure counted() added, or g_live
    // would drift.
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

void* plain(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }

void* aligned(std::size_t size, std::align_val_t align) {
    void* p = nullptr;
    // posix_memalign rejects alignments below a pointer's size, so with 8-byte pointers a request
    // for 4 becomes 8.
    if (::posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return counted(p);
}

}  // namespace

void* operator new(std::size_t size) { return plain(size); }
void* operator new[](std::size_t size) { return plain(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    // counted() throws on null, which would terminate the program from this noexcept function.
    return p == nullptr ? nullptr : counted(p);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace qf::testing {

HeapWatch::HeapWatch(std::size_t large) : base_(g_live.load()), large_before_(0) {
    g_peak.store(base_);
    g_large_threshold.store(large == 0 ? SIZE_MAX : large);
    // Read after the threshold is set, leaving out allocations counted under the previous one.
    large_before_ = g_large.load();
}

// Frees of older memory offset new allocations: from a base of 10 MiB, freeing 4 and then
// allocating 6 peaks at 12 and reports 2.
std::size_t HeapWatch::peak_above() const { return g_peak.load() - base_; }

std::size_t HeapWatch::large_allocations() const { return g_large.load() - large_before_; }

}  // namespace qf::testing
