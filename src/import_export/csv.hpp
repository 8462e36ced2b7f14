// A small CSV reader and writer of our own: comma-separated, double quotes with doubled quotes
// inside, records ending in LF, CR or CR LF. The reader says of every cell whether it was quoted,
// because a quoted value keeps every byte (surrounding white space included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

#include "base/bytes.hpp"

namespace qf::import_export::csv {

struct Cell {
    SecretString text;
    bool quoted = false;
};
using Record = std::vector<Cell>;

// Reads records one at a time from text held in memory. A UTF-8 byte-order mark at the very start
// is skipped, empty lines are skipped, records may differ in length. Spaces and tabs around a
// quoted cell are dropped. Strict about quotes, since a misread quote moves every later value: a
// quoted cell that never closes (the error names the line it opened on), a quote inside an
// unquoted cell and text after a closing quote are failures, and so is a cell that is not valid
// UTF-8.
class Reader {
  public:
    // `backslash_quotes`: inside a quoted cell, `\"` is a quote too (as some writers escape it);
    // every other backslash is itself. `max_cells`: a record of more cells is a failure, found
    // when the cell beyond the limit begins, so that such a record is never held whole.
    explicit Reader(std::string_view data, bool backslash_quotes = false,
                    std::size_t max_cells = static_cast<std::size_t>(-1)) noexcept;

    // true with the next record in `out`; false at the end of the data.
    tl::expected<bool, std::string> next(Record& out);

    // Whether the record last read ended at the end of the data, without a line break: of a file
    // cut short, the last record may have lost its later cells.
    bool last_unterminated() const noexcept { return unterminated_; }

  private:
    std::string_view data_;
    bool backslash_quotes_ = false;
    std::size_t max_cells_;
    bool unterminated_ = false;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;     // line of the current position, counting every record terminator
    std::size_t records_ = 0;  // records read so far
};

// Whether a value must be quoted so that the reader gives it back exactly: it holds a comma, a
// double quote, CR or LF, has Unicode white space at either end, or starts with a byte-order mark.
bool needs_quotes(std::string_view value) noexcept;

// Appends one cell, quoted (with doubled inner quotes) when it needs quotes.
void append_cell(SecretString& out, std::string_view value);
// Appends the cells separated by commas and ended with LF.
void append_row(SecretString& out, const std::vector<std::string_view>& cells);

}  // namespace qf::import_export::csv
