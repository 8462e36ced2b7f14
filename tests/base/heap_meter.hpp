// Counts the heap a program holds through operator new, and the most it held since a mark: a
// measure of memory that does not depend on the machine's speed or on what the allocator keeps
// cached. It replaces the global operator new and delete, so exactly one source file of a program
// may include it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qf::testing::heap {

inline std::atomic<std::size_t> in_use{0};
inline std::atomic<std::size_t> high{0};

// Out of line, so that the compiler does not see operator delete end in free().
[[gnu::noinline]] inline void* take(std::size_t n) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return nullptr;
    const std::size_t now = in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t seen = high.load(std::memory_order_relaxed);
    while (now > seen && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

[[gnu::noinline]] inline void give(void* p) noexcept {
    if (p == nullptr) return;
    in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

// Bytes held now.
inline std::size_t held() noexcept {
    return in_use.load(std::memory_order_relaxed);
}

// The most held since the last mark, over what was held at the mark.
class Peak {
  public:
    Peak() noexcept : base_(held()) { high.store(base_, std::memory_order_relaxed); }
    std::size_t bytes() const noexcept { return high.load(std::memory_order_relaxed) - base_; }
    // Held now over what was held at the mark (zero when less).
    std::size_t retained() const noexcept { return held() > base_ ? held() - base_ : 0; }

  private:
    std::size_t base_;
};

}  // namespace qf::testing::heap

void* operator new(std::size_t n) {
    if (void* p = qf::testing::heap::take(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = qf::testing::heap::take(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return qf::testing::heap::take(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return qf::testing::heap::take(n);
}
void operator delete(void* p) noexcept {
    qf::testing::heap::give(p);
}
void operator delete[](void* p) noexcept {
    qf::testing::heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    qf::testing::heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    qf::testing::heap::give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qf::testing::heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qf::testing::heap::give(p);
}
