// How the process's allocator treats large blocks. A broad record list is written as one text of
// tens of megabytes; glibc would by default raise its mmap threshold after the first such block is
// freed and serve the next ones from the heap, which keeps their pages after they are freed.
#pragma once

#include <cstddef>

namespace qf::memory {

// Blocks of this size and more are mapped on their own and go back to the system when freed. Each
// such block is therefore a fresh mapping, faulted in and zeroed page by page as it is first
// touched: code that goes through many of them in a row (the 1 MiB chunks of payloads and
// attachments) keeps its buffers and uses them again instead.
inline constexpr std::size_t large_block_bytes = 256 * 1024;

// Fixes the mmap threshold at large_block_bytes (which also stops glibc from raising it) and trims
// the heap top past 1 MiB of free space. Called once at start, before the threads are made.
void tune_allocator() noexcept;
// Gives the free pages inside the heaps back to the system (after a large answer or a lock).
void return_free_memory() noexcept;

}  // namespace qf::memory
