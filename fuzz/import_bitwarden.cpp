// The JSON import readers (Bitwarden's export, of every item kind, passkeys, collections and its
// encrypted forms, and this program's own with archived and trashed records) on arbitrary bytes:
// parse or refuse, never fault; what they accept gives drafts whose sort orders run 0..n-1,
// without empty values, each with its row's properties.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.hpp"
#include "src/import_export/import_export.hpp"

using namespace qf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::string_view format : {"bitwarden_json", "quillfern_json"}) {
        auto parsed = import_export::parse_file(format, ByteView(data, size));
        if (!parsed) continue;
        if (parsed->properties.size() != parsed->drafts.size()) std::abort();
        for (const auto& d : parsed->drafts) {
            for (std::size_t k = 0; k < d.fields.size(); ++k) {
                if (d.fields[k].sortOrder != static_cast<std::int64_t>(k) || d.fields[k].value.empty()) std::abort();
            }
        }
        for (const auto& p : parsed->properties) {
            for (const auto& name : p.folder) {
                if (name.empty()) std::abort();
            }
        }
    }
    return 0;
}
