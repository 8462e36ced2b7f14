// The bundle's JSON read as it arrives, piece by piece (the payload's chunks as they open): each
// row of the thirteen tables is read on its own and handed on at once, so a bundle of any size is
// read in the memory of its largest row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/rows/rows.hpp"

namespace qf::backup {

// One row and the name of its table (a name of rows::TABLES, which outlives the call).
using BundleRowSink = std::function<VaultResult<void>(std::string_view table, rows::RowObject&& row)>;

// The reading rules of the whole-document reader (read_bundle): the thirteen table lists are
// required and hold row objects, "backup_envelope" may be absent or null, a key given twice is
// refused, other keys are ignored (their values passed over with brackets and strings balanced,
// not read). Two rules more, which every bundle this program writes meets: the tables come in
// backup order (a restore writes them as they come, and its foreign keys need that order), and a
// row, like the envelope, is at most `row_limit` bytes of text. Every refusal is
// BACKUP_INTEGRITY_FAILED "bundle decode: {what} at line L column C".
class BundleReader {
  public:
    BundleReader(BundleRowSink sink, std::uint64_t row_limit);

    // The next bytes of the text; a sink's error ends the reading with that error.
    VaultResult<void> feed(ByteView piece);
    // After the last piece: the text must be complete. The backup envelope, or none.
    VaultResult<std::optional<Bytes>> finish();

  private:
    enum class State { Start, Key, KeyText, Colon, Value, RowOrEnd, Collecting, AfterRow, AfterMember, Done };
    // What the value being collected is.
    enum class Collect { Row, Envelope, Skip };

    // One byte in the current state; `consumed` is cleared when the byte is to be read again in
    // the next state (the one that ends a bare scalar).
    VaultResult<void> step(std::uint8_t c, bool& consumed);
    VaultResult<void> begin_value(std::uint8_t c, bool& consumed);
    VaultResult<void> start_collecting(std::uint8_t c, bool& consumed);
    // Takes the bytes of the value being collected from the front of `piece`, up to its end
    // (`done`) or the piece's; the count taken.
    VaultResult<std::size_t> collect_run(ByteView piece, bool& done);
    VaultResult<void> value_done();
    VaultResult<void> member_key();
    VaultError fail(std::string_view what) const;
    VaultError fail_at(std::string_view what, std::size_t line, std::size_t column) const;

    BundleRowSink sink_;
    std::uint64_t row_limit_;
    State state_ = State::Start;
    bool first_member_ = true;
    bool first_row_ = true;
    std::uint64_t offset_ = 0;      // of the byte being read
    std::size_t line_ = 1;          // its line
    std::uint64_t line_start_ = 0;  // the offset where that line begins
    std::size_t value_line_ = 1, value_column_ = 0;  // where the collected value began

    // The member whose value is being read.
    std::string key_;
    SecretString text_;  // the key's or the value's text as collected
    std::size_t table_ = 0;  // index of the table being read, into rows::TABLES
    std::size_t next_table_ = 0;  // tables before this one were read
    std::set<std::string, std::less<>> seen_;
    std::optional<Bytes> envelope_;

    Collect collecting_ = Collect::Skip;
    std::size_t depth_ = 0;
    bool in_string_ = false, escaped_ = false, scalar_ = false;
};

}  // namespace qf::backup
