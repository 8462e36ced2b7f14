// The backup archive reader on an archive held in memory: the ZIP directory and its entries within
// the reader's limits (narrowed here so that a run stays in bounded memory), the manifest, the
// payload frames under a fixed key, and the blob entries. Whatever the bytes, each step ends with
// a value or a refusal.
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/archive_format.hpp"
#include "src/backup/payload.hpp"

namespace {

const qf::backup::Limits limits{.entries = 256,
                                .manifest_bytes = 65'536,
                                .payload_bytes = 1'048'576,
                                .frame_bytes = 262'144,
                                .blob_bytes = 65'536,
                                .all_blobs_bytes = 262'144};

const qf::Key32& key() {
    static const qf::Key32 k = [] {
        qf::Key32 out;
        for (std::size_t i = 0; i < qf::Key32::size; ++i) out.data()[i] = 0x2a;
        return out;
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = qf::backup::ArchiveReader::open_bytes(qf::ByteView(data, size), limits);
    if (!archive) return 0;
    if (auto manifest_bytes = archive->read_entry(qf::backup::manifest_entry, limits.manifest_bytes)) {
        auto manifest = qf::backup::read_manifest(*manifest_bytes);
        if (auto payload = archive->read_entry(qf::backup::payload_entry, limits.payload_bytes); payload && manifest) {
            if (auto plain = qf::backup::open_payload(key(), *manifest, *payload, limits))
                (void)qf::backup::read_bundle(*plain);
        }
    }
    (void)archive->read_blobs();
    return 0;
}
