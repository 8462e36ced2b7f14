// What the heap of this test binary holds, counted exactly: every allocation through operator new
// (counting_heap.cpp replaces it for the binary) adds its usable size, every release takes it away.
// A measure of memory that does not depend on the machine's speed or its allocator's habits.
#pragma once

#include <cstddef>

namespace qf::testing {

// The most the heap held, and the allocations of at least `large` bytes made, from its making on.
class HeapWatch {
  public:
    explicit HeapWatch(std::size_t large = 0);
    // The highest the heap rose above what it held when the watch began.
    std::size_t peak_above() const;
    std::size_t large_allocations() const;

  private:
    std::size_t base_;
    std::size_t large_before_;
};

}  // namespace qf::testing
