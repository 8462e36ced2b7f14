// The attachment blob file reader, on a file holding the input, under a fixed key. The reader meets
// such files from the vault folder, which anything on the disk may have changed: it must refuse
// any damage with an error and hand on only chunks that opened.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "src/attachments/attachments.hpp"

namespace {

// The seeds of fuzz/corpus/blob_file were sealed with this key and these names.
constexpr std::uint8_t key_byte = 0x2a;
constexpr const char* vault_id = "fuzz-vault";
constexpr const char* attachment_id = "fuzz-attachment";

const std::filesystem::path& input_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qf-fuzz-blob-" + std::to_string(::getpid()));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Larger inputs only repeat what chunks of a few bytes already reach.
    if (size > 64 * 1024) return 0;
    std::FILE* f = std::fopen(input_path().c_str(), "wb");
    if (f == nullptr) __builtin_trap();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
    std::fclose(f);

    std::array<std::uint8_t, qf::Key32::size> bytes;
    bytes.fill(key_byte);
    const qf::Key32 key(bytes);
    std::size_t handed = 0;
    auto r = qf::attachments::read_blob_chunks(input_path(), key, vault_id, attachment_id,
                                               [&](qf::attachments::ChunkBytes plain) -> qf::VaultResult<void> {
                                                   handed += plain.size();
                                                   return {};
                                               });
    // The plaintext never exceeds the file it came from.
    if (handed > size) __builtin_trap();
    (void)r;
    std::filesystem::remove(input_path());
    return 0;
}
