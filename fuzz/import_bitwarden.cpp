// The Bitwarden JSON import reader on arbitrary bytes: parse or refuse, never fault; what it
// accepts gives drafts whose sort orders run 0..n-1, each with its row's properties.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.hpp"
#include "src/import_export/import_export.hpp"

using namespace qf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = import_export::parse_file("bitwarden_json", ByteView(data, size));
    if (!parsed) return 0;
    if (parsed->properties.size() != parsed->drafts.size()) std::abort();
    for (const auto& d : parsed->drafts) {
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            if (d.fields[k].sortOrder != static_cast<std::int64_t>(k) || d.fields[k].value.empty()) std::abort();
        }
    }
    return 0;
}
