// The programs that carry commands (the shell, the test host, and the tests that stand in for
// them) replace the global allocation functions with these, which wipe every block before it goes
// back to malloc. Command arguments and replies pass through many ordinary strings on their way
// (decoded arguments, views, replies, parser and estimator copies); wiping each one as it is
// released, in one place, is what leaves nothing of them readable once the vault is locked. ICU
// takes its memory from the same functions.
//
// The C library's `free` and `realloc` are replaced as well, for the blocks the libraries below
// the program take from malloc: GLib's strings and byte buffers, and the command texts the web
// view's own code carries between the page and the shell in the window program. They wipe the
// same way and hand the block to the C library's own functions, so every block still comes from,
// and goes back to, one allocator.
//
// Under the address sanitizer the sanitizer's own operator new stays: its checks of mismatched
// new and delete need it.
#if !defined(QF_ADDRESS_SANITIZER)

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unicode/uclean.h>

#include "base/bytes.hpp"

namespace {

void* plain(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* aligned(std::size_t size, std::align_val_t align) noexcept {
    void* p = nullptr;
    const std::size_t a = std::max(sizeof(void*), static_cast<std::size_t>(align));
    return ::posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// The C library's own functions, which the replacements below hand their blocks to.
extern "C" void __libc_free(void* p) noexcept;
extern "C" void* __libc_malloc(std::size_t size) noexcept;

namespace {

void release(void* p) noexcept {
    if (p == nullptr) return;
    qf::secure_wipe(p, malloc_usable_size(p));
    __libc_free(p);
}

// ICU's allocation functions: the same as everyone's (below). ICU never asks for a size of zero.
void* icu_alloc(const void*, std::size_t size) { return plain(size); }
void icu_free(const void*, void* p) { release(p); }
void* icu_realloc(const void*, void* p, std::size_t size) { return realloc(p, size); }

// Before main, so before anything uses ICU (which takes its functions only while unused).
[[maybe_unused]] const bool icu_routed = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, icu_alloc, icu_realloc, icu_free, &status);
    return U_SUCCESS(status);
}();

}  // namespace

extern "C" void free(void* p) noexcept { release(p); }

// Moves the block whenever it grows (or shrinks to less than half), so that what it leaves behind
// is wiped: the C library's own realloc would let go of the old place unwiped.
extern "C" void* realloc(void* p, std::size_t size) noexcept {
    if (p == nullptr) return __libc_malloc(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(p);
    if (size <= held && size >= held / 2) {
        qf::secure_wipe(static_cast<char*>(p) + size, held - size);
        return p;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(size, held));
    release(p);
    return moved;
}

void* operator new(std::size_t size) { return or_throw(plain(size)); }
void* operator new[](std::size_t size) { return or_throw(plain(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new(std::size_t size, std::align_val_t align) { return or_throw(aligned(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return or_throw(aligned(size, align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned(size, align);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif
