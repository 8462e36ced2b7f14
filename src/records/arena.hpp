// Memory for what a read of the whole vault holds for the length of one build: mapped from the
// system (its pages filled in at once) and handed back to it whole when dropped. Large blocks
// taken from and given back to the allocator instead raise the size below which it keeps freed
// memory for reuse, and its pools then stay resident after the vault is locked.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace qf::records {

inline void* map_pages(std::size_t size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
}

// For the arrays of such a read.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() noexcept = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(map_pages(n * sizeof(T))); }
    void deallocate(T* at, std::size_t n) noexcept { ::munmap(at, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept { return true; }
};
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// Copies of many small column values in a few large blocks that never move, so that a read of many
// thousand records does not make (and free) several allocations per row.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& other) noexcept
        : blocks_(std::move(other.blocks_)), next_(other.next_), free_(other.free_), held_(other.held_) {
        other.blocks_.clear();
        other.next_ = nullptr;
        other.free_ = other.held_ = 0;
    }
    Arena& operator=(Arena&&) = delete;
    ~Arena() {
        for (const auto& [at, size] : blocks_) ::munmap(at, size);
    }

    ByteView put(ByteView bytes) {
        if (bytes.empty()) return {};
        if (free_ < bytes.size()) {
            const std::size_t size = std::max(kBlock, bytes.size());
            void* at = map_pages(size);
            blocks_.emplace_back(at, size);
            next_ = static_cast<std::uint8_t*>(at);
            free_ = size;
            held_ += size;
        }
        std::uint8_t* at = next_;
        std::copy(bytes.begin(), bytes.end(), at);
        next_ += bytes.size();
        free_ -= bytes.size();
        return {at, bytes.size()};
    }
    std::string_view put(std::string_view text) { return as_text(put(as_bytes(text))); }
    // Bytes mapped so far.
    std::size_t held() const noexcept { return held_; }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::pair<void*, std::size_t>> blocks_;
    std::uint8_t* next_ = nullptr;
    std::size_t free_ = 0, held_ = 0;
};

}  // namespace qf::records
