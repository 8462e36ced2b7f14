// The CSV import reader on arbitrary bytes: it must parse or refuse without fault, and every
// record it reads, written back by the CSV writer, must read back to the same cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "src/import_export/csv.hpp"
#include "src/import_export/import_export.hpp"

using namespace qf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    if (auto parsed = import_export::parse_file("generic_csv", bytes);
        parsed && parsed->properties.size() != parsed->drafts.size())
        std::abort();

    import_export::csv::Reader reader(as_text(bytes));
    import_export::csv::Record record, again;
    for (int n = 0; n < 10'000; ++n) {
        auto more = reader.next(record);
        if (!more || !*more) break;
        std::vector<std::string_view> cells;
        for (const auto& c : record) cells.push_back(c.text.view());
        SecretString written;
        import_export::csv::append_row(written, cells);
        import_export::csv::Reader back(written.view());
        auto got = back.next(again);
        if (!got || !*got || again.size() != record.size()) std::abort();
        for (std::size_t k = 0; k < record.size(); ++k) {
            if (again[k].text.view() != record[k].text.view()) std::abort();
        }
    }
    return 0;
}
