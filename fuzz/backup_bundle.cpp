// The streaming reader of a backup's bundle (what a payload decrypts to), over any text: read whole
// and read in pieces cut where the first byte says, it must reach the same rows and the same end,
// a value or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "src/backup/bundle_reader.hpp"

namespace {

struct Outcome {
    std::vector<std::string> rows;
    std::string end;
};

Outcome read(qf::ByteView text, std::size_t piece) {
    Outcome out;
    qf::backup::BundleReader reader(
        [&](std::string_view table, qf::rows::RowObject&& row) -> qf::VaultResult<void> {
            out.rows.push_back(std::string(table) + qf::rows::row_to_json(row));
            return {};
        },
        4096);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (auto fed = reader.feed(text.subspan(at, std::min(piece, text.size() - at))); !fed) {
            out.end = fed.error().message();
            return out;
        }
    }
    auto finished = reader.finish();
    out.end = finished ? (*finished ? "envelope " + std::to_string((*finished)->size()) : "no envelope")
                       : finished.error().message();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const qf::ByteView text(data + 1, size - 1);
    const Outcome whole = read(text, text.size() + 1);
    const Outcome pieces = read(text, piece);
    if (whole.rows != pieces.rows || whole.end != pieces.end) std::abort();
    return 0;
}
