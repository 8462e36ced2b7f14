/*
 * Reads a bundle's JSON with a byte-driven state machine that can stop and resume at any byte, so
 * pieces may be cut anywhere, even inside an escape. feed() walks the punctuation between values
 * through step() and hands the bytes of a row, envelope or ignored value to collect_run(). Once a
 * value is complete, value_done() parses its text and passes a row to the sink or keeps the
 * envelope. One text buffer serves keys and values in turn, and the offset and line counters run
 * through all states so that errors can name a place in the whole text. finish() must come after
 * the last piece, as only it notices a text that stops early or lacks a table.
 */
#include "src/backup/bundle_reader.hpp"

#include <cstring>

#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "contracts/stored.hpp"
#include "src/rows/rows.hpp"

namespace qf::backup {

namespace {

bool is_ws(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kEnvelopeKey = "backup_envelope";
// A key of the bundle is a table's name or a word like it; members are few.
constexpr std::size_t kKeyBytes = 4096;
constexpr std::size_t kMembers = 1024;
// A row has one value per column; the envelope one per byte of its compact JSON.
constexpr std::size_t kRowValues = 4096;
constexpr std::size_t kEnvelopeValues = 65'536;
// The room kept for the next row's text.
constexpr std::size_t kKeptTextBytes = 1u << 20;

// The index doubles as the table's place in backup order, which member_key() relies on.
std::optional<std::size_t> table_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < rows::TABLES.size(); ++i)
        if (rows::TABLES[i].name == key) return i;
    return std::nullopt;
}

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// The first byte at or after `k` that ends a run of plain string text: a quote, a backslash or a
// line feed (counted for positions); `piece.size()` when there is none. Eight bytes at a time, as
// most of a bundle is the Base64 text of its sealed values.
std::size_t plain_string_end(ByteView piece, std::size_t k) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto has_byte = [](std::uint64_t word, std::uint8_t b) {
        const std::uint64_t x = word ^ (ones * b);
        // Non-zero exactly when some byte of the word equals `b`, as taking one from a zero byte
        // sets its high bit. For a quote: 0x22 ^ 0x22 = 0x00, 0x00 - 0x01 = 0xff, and 0xff & ~0x00
        // & 0x80 = 0x80.
        return (x - ones) & ~x & highs;
    };
    while (k + 8 <= piece.size()) {
        std::uint64_t word;
        std::memcpy(&word, piece.data() + k, 8);
        // This tells that a stop byte is among the eight, not where. The byte loop below finds it,
        // and also covers a tail shorter than eight bytes.
        if (has_byte(word, '"') | has_byte(word, '\\') | has_byte(word, '\n')) break;
        k += 8;
    }
    while (k < piece.size() && piece[k] != '"' && piece[k] != '\\' && piece[k] != '\n') ++k;
    return k;
}

}  // namespace

BundleReader::BundleReader(BundleRowSink sink, std::uint64_t row_limit)
    : sink_(std::move(sink)), row_limit_(row_limit) {}

VaultError BundleReader::fail_at(std::string_view what, std::size_t line, std::size_t column) const {
    return VaultError(ErrorCode::BackupIntegrityFailed, "bundle decode: " + std::string(what) + " at line " +
                                                            std::to_string(line) + " column " + std::to_string(column));
}

// Columns count from 0: the first byte of a line has offset_ equal to line_start_.
VaultError BundleReader::fail(std::string_view what) const { return fail_at(what, line_, offset_ - line_start_); }

VaultResult<void> BundleReader::feed(ByteView piece) {
    for (std::size_t i = 0; i < piece.size();) {
        if (state_ == State::Collecting) {
            // The bulk of a bundle is the text of its rows: taken a run at a time.
            bool done = false;
            auto used = collect_run(piece.subspan(i), done);
            if (!used) return tl::unexpected(used.error());
            // collect_run() has already moved offset_ and the line counters, so only the index
            // moves here. The count can be 0 when a scalar ended with the previous piece;
            // value_done() then changes the state, so the loop still advances.
            i += *used;
            if (done)
                if (auto v = value_done(); !v) return v;
            continue;
        }
        const std::uint8_t c = piece[i];
        bool consumed = true;
        if (auto s = step(c, consumed); !s) return s;
        // Position and index stay put, so that collect_run() counts this byte once.
        if (!consumed) continue;
        if (c == '\n') {
            ++line_;
            line_start_ = offset_ + 1;
        }
        ++offset_;
        ++i;
    }
    return {};
}

VaultResult<void> BundleReader::step(std::uint8_t c, bool& consumed) {
    switch (state_) {
        case State::Start:
            if (is_ws(c)) return {};
            if (c != '{') return tl::unexpected(fail("invalid type, expected struct Bundle"));
            state_ = State::Key;
            return {};
        case State::Key:
            if (is_ws(c)) return {};
            // Only an object without members may close here; after a comma a `}` is refused as a
            // key. An empty object reaches Done, and finish() then reports the missing tables.
            if (c == '}' && first_member_) {
                state_ = State::Done;
                return {};
            }
            if (c != '"') return tl::unexpected(fail("key must be a string"));
            text_.assign(1, '"');
            escaped_ = false;
            state_ = State::KeyText;
            return {};
        case State::KeyText:
            // The text includes both quotes, which leaves 4094 bytes for the key as written.
            if (text_.size() >= kKeyBytes) return tl::unexpected(fail("key too long"));
            text_.push_back(static_cast<char>(c));
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                return member_key();
            }
            return {};
        case State::Colon:
            if (is_ws(c)) return {};
            if (c != ':') return tl::unexpected(fail("expected `:`"));
            state_ = State::Value;
            return {};
        case State::Value:
            if (is_ws(c)) return {};
            return begin_value(c, consumed);
        case State::RowOrEnd:
            if (is_ws(c)) return {};
            if (c == ']') {
                // first_row_ is still true only straight after `[`, so `[]` is an empty table
                // while `[{},]` is refused.
                if (!first_row_) return tl::unexpected(fail("trailing comma"));
                state_ = State::AfterMember;
                return {};
            }
            collecting_ = Collect::Row;
            state_ = State::Collecting;
            return start_collecting(c, consumed);
        case State::Collecting:
            break;  // feed() takes these bytes in runs
        case State::AfterRow:
            if (is_ws(c)) return {};
            if (c == ',') {
                first_row_ = false;
                state_ = State::RowOrEnd;
                return {};
            }
            if (c == ']') {
                state_ = State::AfterMember;
                return {};
            }
            return tl::unexpected(fail("expected `,` or `]`"));
        case State::AfterMember:
            if (is_ws(c)) return {};
            if (c == ',') {
                first_member_ = false;
                state_ = State::Key;
                return {};
            }
            if (c == '}') {
                state_ = State::Done;
                return {};
            }
            return tl::unexpected(fail("expected `,` or `}`"));
        case State::Done:
            if (is_ws(c)) return {};
            return tl::unexpected(fail("trailing characters"));
    }
    return {};
}

VaultResult<void> BundleReader::member_key() {
    // The text was kept with its quotes so that it parses as a JSON string. Duplicates and table
    // names are then compared on the parsed key, not on its spelling.
    auto doc = json::parse(text_.view());
    if (!doc || !doc->root().is_string()) return tl::unexpected(fail("invalid key"));
    key_.assign(doc->root().text());
    // Tested before the order, so a repeated table is reported as a duplicate. Ignored keys are
    // remembered too, which is why their number is capped.
    if (seen_.contains(key_)) return tl::unexpected(fail("duplicate field " + backticked(key_)));
    if (seen_.size() == kMembers) return tl::unexpected(fail("too many members"));
    seen_.insert(key_);
    if (const auto t = table_index(key_)) {
        // After the table at index 3, next_table_ is 4 and index 1 is refused. A jump ahead passes
        // here, but the table left out can no longer follow, and finish() reports it.
        if (*t < next_table_) return tl::unexpected(fail("table " + backticked(key_) + " out of order"));
        table_ = *t;
        next_table_ = *t + 1;
    }
    state_ = State::Colon;
    return {};
}

VaultResult<void> BundleReader::begin_value(std::uint8_t c, bool& consumed) {
    if (table_index(key_)) {
        if (c != '[') return tl::unexpected(fail("invalid type for " + backticked(key_) + ", expected a sequence"));
        first_row_ = true;
        state_ = State::RowOrEnd;
        return {};
    }
    // An unknown key's value still has to be walked to find where it ends, but its text is not
    // kept.
    collecting_ = key_ == kEnvelopeKey ? Collect::Envelope : Collect::Skip;
    state_ = State::Collecting;
    return start_collecting(c, consumed);
}

VaultResult<void> BundleReader::start_collecting(std::uint8_t c, bool& consumed) {
    text_.clear();
    depth_ = 0;
    in_string_ = escaped_ = scalar_ = false;
    // Noted now because the value is parsed only after its last byte, when line_ and offset_ have
    // moved on.
    value_line_ = line_;
    value_column_ = offset_ - line_start_;
    if (c == ']' || c == '}' || c == ',' || c == ':') return tl::unexpected(fail("expected a value"));
    // The byte is read again, as the first of the value.
    consumed = false;
    return {};
}

// in_string_, escaped_, scalar_ and depth_ are members, so a value cut by the end of a piece goes
// on with the next one.
VaultResult<std::size_t> BundleReader::collect_run(ByteView piece, bool& done) {
    std::size_t k = 0;
    for (; k < piece.size() && !done; ++k) {
        // With an escape pending the next byte must be looked at singly, as it may be a quote that
        // does not end the string.
        if (in_string_ && !escaped_) {
            k = plain_string_end(piece, k);
            if (k == piece.size()) break;
        }
        const std::uint8_t c = piece[k];
        // The byte after a bare scalar is not part of it: it is read again in the next state.
        if (scalar_ && (is_ws(c) || c == ',' || c == ']' || c == '}')) {
            done = true;
            break;
        }
        if (c == '\n') {
            ++line_;
            line_start_ = offset_ + k + 1;
        }
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                // A closing quote ends the value only when the value is itself a string; deeper
                // down it ends one key or element.
                done = depth_ == 0;
            }
            continue;
        }
        if (scalar_) continue;
        switch (c) {
            case '"':
                in_string_ = true;
                break;
            case '[':
            case '{':
                ++depth_;
                break;
            case ']':
            case '}':
                // depth_ is at least 1 here, since start_collecting() refuses a closing bracket as
                // the first byte. Both kinds of bracket count alike: `[1,[2]]` goes 1, 2, 1, 0 and
                // ends at the last one.
                --depth_;
                done = depth_ == 0;
                break;
            default:
                // Outside brackets this is the first byte of a number or a word such as null,
                // which has no closing mark of its own.
                if (depth_ == 0) scalar_ = true;
                break;
        }
    }
    // A closing quote or bracket is included, the byte after a scalar is not: `"ab",` takes 4
    // bytes and `12,` takes 2.
    const std::size_t used = k;
    if (collecting_ != Collect::Skip) {
        // Tested before the append, so a collected value never grows past the limit; one of
        // exactly row_limit_ bytes passes.
        if (text_.size() + used > row_limit_)
            return tl::unexpected(fail(collecting_ == Collect::Row ? "row too large" : "backup envelope too large"));
        text_.append(reinterpret_cast<const char*>(piece.data()), used);
    }
    offset_ += used;
    return used;
}

VaultResult<void> BundleReader::value_done() {
    if (collecting_ == Collect::Skip) {
        state_ = State::AfterMember;
        return {};
    }
    const bool row = collecting_ == Collect::Row;
    auto doc = json::parse(text_.view(), {.max_values = row ? kRowValues : kEnvelopeValues});
    // A position inside the value, as a position in the whole text.
    const auto at = [&](std::string_view what, json::Position p) {
        return p.line == 1 ? fail_at(what, value_line_, value_column_ + p.column)
                           : fail_at(what, value_line_ + p.line - 1, p.column);
    };
    if (!doc) return tl::unexpected(at(doc.error().message, doc.error().position));
    // The document holds the text's values now: a large text goes before the row is made from it,
    // so that no more than two copies of a row are held at once.
    if (text_.capacity() > kKeptTextBytes) {
        SecretString().swap(text_);
    } else {
        text_.clear();
    }
    const auto read_failed = [&](const json::ReadError& e) {
        // An error that names no value is placed at the end of the root.
        return at(e.message, doc->position(e.index.value_or(doc->root().end())));
    };
    if (row) {
        rows::RowObject out;
        if (auto st = rows::read_row(doc->root(), out); !st) return tl::unexpected(read_failed(st.error()));
        // The state moves on before the row is handed over, and the sink's own error is returned
        // unchanged.
        state_ = State::AfterRow;
        return sink_(rows::TABLES[table_].name, std::move(out));
    }
    // A null envelope ends up the same as an absent one.
    if (doc->root().is_null()) {
        envelope_.reset();
    } else {
        Bytes bytes;
        if (auto st = contracts::stored_value_reader<Bytes>()(doc->root(), bytes); !st)
            return tl::unexpected(read_failed(st.error()));
        envelope_ = std::move(bytes);
    }
    state_ = State::AfterMember;
    return {};
}

// Moves the envelope out, so it can be taken only once.
VaultResult<std::optional<Bytes>> BundleReader::finish() {
    if (state_ != State::Done) return tl::unexpected(fail("EOF while parsing"));
    for (const auto& table : rows::TABLES)
        if (!seen_.contains(table.name)) return tl::unexpected(fail("missing field " + backticked(table.name)));
    return std::move(envelope_);
}

}  // namespace qf::backup
