// The CSV import reader on arbitrary bytes, under every CSV format key (each program's own shapes:
// 1Password's escaped quotes, macOS field names, tag sets and Unix times, Windows section numbers
// and bookkeeping columns, Dashlane's and 1Password's files of cards, identities and notes, a row
// over the column limit, a file without its last line break): it must parse or refuse without
// fault, giving drafts whose sort orders run 0..n-1 without empty values and tags without empty
// names; and every record it reads, written back by the CSV writer, must read back to the same
// cells.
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
    for (std::string_view format : {"generic_csv", "lastpass_csv", "dashlane_csv", "onepassword_csv"}) {
        auto parsed = import_export::parse_file(format, bytes);
        if (!parsed) continue;
        if (parsed->properties.size() != parsed->drafts.size()) std::abort();
        for (const auto& p : parsed->properties) {
            for (const auto& tag : p.tags) {
                if (tag.empty()) std::abort();
            }
        }
        for (const auto& d : parsed->drafts) {
            for (std::size_t k = 0; k < d.fields.size(); ++k) {
                if (d.fields[k].sortOrder != static_cast<std::int64_t>(k) || d.fields[k].value.empty()) std::abort();
            }
        }
    }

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
