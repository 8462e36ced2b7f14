// The backup archive reader on an archive held in memory: the ZIP directory and its entries within
// the reader's limits (narrowed here so that a run stays small), the manifest, the payload frames
// streamed from their entry under a fixed key into the bundle reader, and the blob entries.
// Whatever the bytes, each step ends with a value or a refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/archive_format.hpp"
#include "src/backup/bundle_reader.hpp"
#include "src/backup/payload.hpp"

namespace {

const qf::backup::Limits limits{.entries = 256, .manifest_bytes = 65'536, .frame_bytes = 262'144, .row_bytes = 65'536};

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
        if (auto manifest = qf::backup::read_manifest(*manifest_bytes)) {
            // A few chunks at most, so that a deflated entry cannot make a run long.
            const std::uint64_t payload_limit =
                qf::backup::payload_entry_limit(std::min<std::uint32_t>(manifest->payload_chunks, 4), limits);
            qf::backup::BundleReader bundle([](std::string_view, qf::rows::RowObject&&) -> qf::VaultResult<void> { return {}; },
                                            limits.row_bytes);
            const auto source = [&](const qf::backup::PieceSink& sink) -> qf::VaultResult<void> {
                auto read = archive->stream_entry(qf::backup::payload_entry, payload_limit, sink);
                if (!read) return tl::unexpected(read.error());
                return {};
            };
            if (qf::backup::stream_payload(key(), *manifest, source, limits,
                                           [&](qf::ByteView plain) { return bundle.feed(plain); }))
                (void)bundle.finish();
        }
    }
    (void)archive->stream_blobs([](const auto&) -> qf::VaultResult<std::uint64_t> { return 65'536; },
                                [](const auto&, qf::ByteView) -> qf::VaultResult<void> { return {}; });
    return 0;
}
