// Adding and exporting an attachment goes through a few chunk buffers made for the file, not a few
// for every chunk: each fresh buffer of a chunk's size is a new mapping of the process, zeroed page
// by page as it is first touched, which cost more than the sealing. The count of chunk-sized
// allocations stays the same whatever the file's size, and the heap within a few chunks.
#include <gtest/gtest.h>

#include <fstream>

#include "src/attachments/attachments.hpp"
#include "tests/memory_bounds/counting_heap.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

TEST(AttachmentMemory, ChunkBuffersAreMadeOncePerFile) {
    TestVault tv;
    const std::string record = create(tv, draft("Scans"));
    TempDir dir;
    constexpr std::size_t chunk = attachments::chunk_plain_bytes;
    constexpr std::size_t chunks = 32;
    const auto source = dir.path() / "scan.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::string piece(chunk, '\0');
        for (std::size_t k = 0; k < chunks; ++k) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 + k);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    // Each chunk in flight holds its plaintext and its stored text: a few per worker, none per chunk.
    const std::size_t window = attachments::OrderedWork<int>::window_for();
    const std::size_t most_buffers = 4 * window + 8;
    const std::size_t most_heap = 16u << 20;

    std::string id;
    {
        HeapWatch heap(chunk);
        auto added = attachments::add_attachment(tv.v(), record, source);
        ASSERT_TRUE(added) << added.error().message();
        id = added->id;
        EXPECT_LE(heap.large_allocations(), most_buffers) << "adding " << chunks << " chunks";
        EXPECT_LT(heap.peak_above(), most_heap) << "adding";
    }
    const auto exported = dir.path() / "back.bin";
    {
        HeapWatch heap(chunk);
        ASSERT_TRUE(attachments::export_attachment(tv.v(), id, exported));
        EXPECT_LE(heap.large_allocations(), most_buffers) << "exporting " << chunks << " chunks";
        EXPECT_LT(heap.peak_above(), most_heap) << "exporting";
    }
    EXPECT_EQ(std::filesystem::file_size(exported), chunks * chunk);
    std::ifstream a(source, std::ios::binary), b(exported, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
}

}  // namespace
}  // namespace qf::testing
