// How the process's allocator treats large blocks. A broad record list is written as one text of
// tens of megabytes; glibc would by default raise its mmap threshold after the first such block is
// freed and serve the next ones from the heap, which keeps their pages after they are freed.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qf::memory {

// Blocks of this size and more are mapped on their own and go back to the system when freed. Each
// such block is therefore a fresh mapping, faulted in and zeroed page by page as it is first
// touched: code that goes through many of them in a row (the 1 MiB chunks of payloads and
// attachments) keeps its buffers and uses them again instead.
inline constexpr std::size_t large_block_bytes = 256 * 1024;

// An allocator like `A` whose containers leave new elements uninitialised when they grow (resize)
// instead of zero-filling them: for large buffers used again and again (the chunks of attachments),
// where every byte is read or written over before it is used and the filling cost more than the
// work on the chunk. Elements given a value are constructed as usual.
template <class A>
struct NoFill : A {
    using value_type = typename std::allocator_traits<A>::value_type;
    template <class U>
    struct rebind {
        using other = NoFill<typename std::allocator_traits<A>::template rebind_alloc<U>>;
    };
    NoFill() noexcept = default;
    template <class B>
    NoFill(const NoFill<B>& other) noexcept : A(static_cast<const B&>(other)) {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Fixes the mmap threshold at large_block_bytes (which also stops glibc from raising it) and trims
// the heap top past 1 MiB of free space. Called once at start, before the threads are made.
void tune_allocator() noexcept;
// Gives the free pages inside the heaps back to the system (after a large answer or a lock).
void return_free_memory() noexcept;

// How much of the calling thread's stack scrub_stack overwrites: well past the deepest a command
// goes (parsers, the estimator, the archive reader and writer).
inline constexpr std::size_t scrub_stack_bytes = 256 * 1024;
// Overwrites the stack below the caller, where the frames of the work that just returned still
// hold what they handled (short texts kept inside their objects, parser and estimator buffers).
// The vector registers are cleared too. Called where a thread has finished a piece of work: each task of the pool, each request of the
// test host, each message of the page.
void scrub_stack() noexcept;

}  // namespace qf::memory
