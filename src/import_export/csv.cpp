/*
 * Turns comma-separated text held in memory into records, and writes values out again as rows.
 * Each call of Reader::next resumes at a stored offset, skips blank lines and gathers cells until
 * a line break or the end of the data, checking a cell's UTF-8 before adding it to the record. The
 * offset, line number and record count carry over between calls, which lets an error name its
 * place. For writing, append_row hands cells to append_cell, which asks needs_quotes whether the
 * plain text would survive being read back.
 */
#include "src/import_export/csv.hpp"

#include <optional>

#include "base/unicode.hpp"

namespace qf::import_export::csv {
namespace {

// The offset of the first byte that does not belong to a well-formed UTF-8 character, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte alone, the one place where a lead byte narrows the
        // range; later bytes are held to 80..BF.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only spell ASCII characters in two bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 80 80 would be U+0000 in three bytes; starting at A0 shuts out such overlong
            // forms. F0 below gets the same treatment.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // F4 90 80 80 would be U+110000, one past the last code point.
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // Must come before the bytes after the lead are read. A character cut short, such as E2 82
        // at the end, is reported at its lead byte.
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace

Reader::Reader(std::string_view data, bool backslash_quotes, std::size_t max_cells) noexcept
    : data_(data), backslash_quotes_(backslash_quotes), max_cells_(max_cells) {
    if (data_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

tl::expected<bool, std::string> Reader::next(Record& out) {
    out.clear();
    const std::size_t n = data_.size();
    // Empty lines between records are skipped.
    while (pos_ < n && (data_[pos_] == '\n' || data_[pos_] == '\r')) {
        if (data_[pos_] == '\r' && pos_ + 1 < n && data_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++line_;
    }
    if (pos_ >= n) return false;
    ++records_;
    // Kept apart because line_ moves on when a quoted cell spans lines.
    const std::size_t record_line = line_;
    for (;;) {
        if (out.size() >= max_cells_)
            return tl::unexpected("more than " + std::to_string(max_cells_) + " columns");
        Cell cell;
        const std::size_t start = pos_;
        const std::size_t field = out.size() + 1;
        // Spaces and tabs before an opening quote or after a closing one belong to no value.
        std::size_t quote = pos_;
        while (quote < n && (data_[quote] == ' ' || data_[quote] == '\t')) ++quote;
        // Without a quote here pos_ has not moved, so blanks before an unquoted value stay part of
        // it.
        if (quote < n && data_[quote] == '"') {
            cell.quoted = true;
            const std::size_t opened_on = line_;
            pos_ = quote + 1;
            bool closed = false;
            while (pos_ < n) {
                const char c = data_[pos_];
                if (backslash_quotes_ && c == '\\' && pos_ + 1 < n && data_[pos_ + 1] == '"') {
                    cell.text.push_back('"');
                    pos_ += 2;
                    continue;
                }
                if (c == '"') {
                    if (pos_ + 1 < n && data_[pos_ + 1] == '"') {
                        cell.text.push_back('"');
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    closed = true;
                    break;
                }
                // CR LF is counted at its LF, so the CR is passed over here: "a\r\nb" adds one
                // line, and a lone CR also adds one.
                if (c == '\n' || (c == '\r' && !(pos_ + 1 < n && data_[pos_ + 1] == '\n'))) ++line_;
                cell.text.push_back(c);
                ++pos_;
            }
            // A quote that never closes would swallow every later row into one value.
            if (!closed)
                return tl::unexpected("quoted value opened on line " + std::to_string(opened_on) + " is never closed");
            while (pos_ < n && (data_[pos_] == ' ' || data_[pos_] == '\t')) ++pos_;
            if (pos_ < n && data_[pos_] != ',' && data_[pos_] != '\n' && data_[pos_] != '\r')
                return tl::unexpected("text after the closing quote of field " + std::to_string(field) + " on line " +
                                      std::to_string(line_));
        } else {
            while (pos_ < n && data_[pos_] != ',' && data_[pos_] != '\n' && data_[pos_] != '\r') {
                // Which part of `pa"ss` the writer meant cannot be known: refuse rather than guess.
                if (data_[pos_] == '"')
                    return tl::unexpected("quote inside unquoted field " + std::to_string(field) + " on line " +
                                          std::to_string(line_));
                cell.text.push_back(data_[pos_]);
                ++pos_;
            }
        }
        if (auto bad = first_invalid_utf8(cell.text.view())) {
            return tl::unexpected("invalid UTF-8 in record " + std::to_string(records_) + " (line " +
                                  std::to_string(record_line) + "), field " + std::to_string(out.size() + 1) +
                                  ", byte " + std::to_string(start + *bad));
        }
        out.push_back(std::move(cell));
        unterminated_ = pos_ >= n;
        if (unterminated_) return true;
        // Both branches above stop at a comma, CR or LF, or at the end of the data, which has
        // already returned.
        const char c = data_[pos_];
        ++pos_;
        if (c == ',') {
            // A comma as the last byte still opens a cell: "a," gives two cells, the second empty.
            // That cell counts towards the limit too.
            if (pos_ >= n) {
                if (out.size() >= max_cells_)
                    return tl::unexpected("more than " + std::to_string(max_cells_) + " columns");
                out.push_back(Cell{});
                unterminated_ = true;
                return true;
            }
            continue;
        }
        if (c == '\r' && pos_ < n && data_[pos_] == '\n') ++pos_;
        ++line_;
        return true;
    }
}

bool needs_quotes(std::string_view value) noexcept {
    if (value.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    // A byte-order mark would be skipped by the reader at the start of a file.
    if (value.starts_with("\xEF\xBB\xBF")) return true;
    // Trimming shortens a value that has white space at an end. An empty value keeps its size and
    // goes unquoted.
    return unicode::trim(value).size() != value.size();
}

void append_cell(SecretString& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_row(SecretString& out, const std::vector<std::string_view>& cells) {
    // A lone empty cell would make an empty line, which the reader skips.
    if (cells.size() == 1 && cells[0].empty()) {
        // The quotes make the line non-empty, and it reads back as one quoted, empty cell.
        out.append("\"\"\n");
        return;
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_cell(out, cells[i]);
    }
    out.push_back('\n');
}

}  // namespace qf::import_export::csv
