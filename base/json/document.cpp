/*
 * Turns JSON text into a tree of small values that don't hold their content but point into buffers
 * the document owns. parse() hands the text to a Parser, whose first pass checks and counts, and
 * whose second pass fills arrays sized from those counts. A Value keeps a pointer to the shared
 * Store, its start in the text and ref_, whose meaning depends on the value's type; the accessors
 * work out text, numbers, elements and end positions from these when asked. Because values hold
 * raw pointers, the buffers must keep their size and place once the Store has been set.
 */
#include "base/json/document.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace qf::json {

namespace {

using Chars = std::vector<char, WipingAllocator<char>>;

// Value::ref_ of a string whose text had escapes: the flag, and the place of its decoded text in
// the arena counted in 4-byte steps. An arena entry is {decoded size, raw size (quotes
// included)} as two u32, then the decoded bytes, padded to 4.
constexpr std::uint32_t kEscaped = 0x8000'0000u;
// The decoded size is at offset 0 and the raw size at offset 4. For `"a\n"`, written with the
// escape, these are 2 and 5; the entry takes 8 + 2 = 10 bytes, padded to 12, so the next entry is
// three steps further on.
constexpr std::size_t kEntryHeader = 8;
// Value::ref_ of a number: its length in the low 30 bits, its kind above.
constexpr int kKindShift = 30;
// Two bits are left above the length, so a NumberKind must fit in 0 to 3. A number is shorter than
// kMaxText, so its length can't reach them.
constexpr std::uint32_t kLengthMask = (std::uint32_t{1} << kKindShift) - 1;
// Value::ref_ of an array or object without elements.
constexpr std::uint32_t kEmpty = 0xFFFF'FFFFu;
// Positions and lengths are 32-bit, numbers' lengths 30-bit.
constexpr std::size_t kMaxText = std::size_t{1} << 30;

// These four are the whitespace JSON permits. std::isspace would also let form feeds and vertical
// tabs through.
bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Returns s.size when nothing but whitespace is left, so the result may be one past the last byte.
std::size_t skip_ws(const detail::Store& s, std::size_t i) {
    while (i < s.size && is_ws(s.text[i])) ++i;
    return i;
}

// The arena is plain bytes, so the sizes in it are copied in and out with memcpy rather than read
// through a cast pointer. Both directions use the machine's byte order.
std::uint32_t load_u32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_u32(char* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// The decoded text of the string at `begin` (its opening quote) described by `ref`.
std::string_view string_at(const detail::Store& s, std::size_t begin, std::uint32_t ref) {
    // Without escapes ref is the length between the quotes: begin 4 and ref 3 give bytes 5 to 7 of
    // the text.
    if ((ref & kEscaped) == 0) return {s.text + begin + 1, ref};
    // With the flag removed, ref times 4 is the entry's offset: 0x80000003 means offset 12, with
    // the decoded text at 20.
    const char* entry = s.arena + std::size_t{ref & ~kEscaped} * 4;
    return {entry + kEntryHeader, load_u32(entry)};
}

// The integer part of a number's text (after any minus sign), and whether it fits 64 bits.
std::uint64_t significand(std::string_view raw, bool& fits) {
    fits = true;
    std::uint64_t v = 0;
    // Stops at the first byte that isn't a digit, so a fraction or exponent is ignored. The limit
    // is tested before multiplying, so v never wraps: at v = 1844674407370955161 a further digit 5
    // still fits and 6 doesn't. Once fits is false it stays false, and v keeps the last value that
    // fitted.
    for (std::size_t k = raw.front() == '-' ? 1 : 0; k < raw.size() && raw[k] >= '0' && raw[k] <= '9'; ++k) {
        const auto digit = static_cast<std::uint64_t>(raw[k] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        if (fits) v = v * 10 + digit;
    }
    return v;
}

// The kind of a number whose text is valid.
NumberKind classify(std::string_view raw) {
    // The spelling decides, not the value: 1.0 and 1e2 are floats although both are whole.
    if (raw.find_first_of(".eE") != std::string_view::npos) return NumberKind::Float;
    bool fits;
    const std::uint64_t m = significand(raw, fits);
    if (!fits) return NumberKind::Float;
    if (raw.front() != '-') return NumberKind::Unsigned;
    // "-0" and magnitudes beyond the signed range are floats.
    if (m == 0 || m > (std::uint64_t{1} << 63)) return NumberKind::Float;
    // The magnitude is now between 1 and 2^63, the range as_i64 can turn into a signed number.
    return NumberKind::Negative;
}

Position position_in(std::string_view text, std::size_t index) {
    const std::size_t upto = std::min(index, text.size());
    Position p{1, index};
    const char* const base = text.data();
    // An empty view may have a null data pointer, which memchr must not be given, so the loop is
    // skipped when there is nothing to search.
    for (const char* at = base; upto != 0;) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(base + upto - at)));
        if (at == nullptr) break;
        ++at;
        ++p.line;
        p.column = index - static_cast<std::size_t>(at - base);
    }
    return p;
}

}  // namespace

// Returns Unsigned for values that aren't numbers too, so a caller must also ask is_number(), as
// the accessors below do.
NumberKind Value::number_kind() const noexcept {
    return is_number() ? static_cast<NumberKind>(ref_ >> kKindShift) : NumberKind::Unsigned;
}

// Zero stands for "not an unsigned integer" as well as for 0 itself; 1.0 gives 0 here because it
// is a float. Check number_kind() first where the difference matters.
std::uint64_t Value::as_u64() const noexcept {
    if (number_kind() != NumberKind::Unsigned || !is_number()) return 0;
    bool fits;
    return significand(text(), fits);
}

// Covers negative integers alone: 5 is Unsigned and gives 0 here, so callers pick the accessor by
// number_kind().
std::int64_t Value::as_i64() const noexcept {
    if (!is_number() || number_kind() != NumberKind::Negative) return 0;
    bool fits;
    const std::uint64_t m = significand(text(), fits);
    // 2^63 has no positive signed counterpart, so negating it after the cast would overflow; the
    // lowest value is returned directly.
    return m == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
}

// Works for numbers of each kind and converts from the text on every call. 1e-400 reads as 0.0 and
// -1e-400 as -0.0; from_chars leaves f alone when out of range, so the sign has to be restored by
// hand.
double Value::as_f64() const noexcept {
    if (!is_number()) return 0;
    const std::string_view raw = text();
    double f = 0;
    // Out of range here can only be too small (the parser refuses too large): it reads as zero.
    if (std::from_chars(raw.data(), raw.data() + raw.size(), f).ec == std::errc::result_out_of_range)
        f = raw.front() == '-' ? -0.0 : 0.0;
    return f;
}

// A string gives its decoded text, a number its spelling in the source, and the other types an
// empty view. The view points into the document's buffers and is valid no longer than they are.
std::string_view Value::text() const noexcept {
    switch (type()) {
        case Type::String:
            return string_at(*store_, begin_, ref_);
        case Type::Number:
            return {store_->text + begin_, ref_ & kLengthMask};
        default:
            return {};
    }
}

// The elements lie side by side in the values array, which is why a span is enough. kEmpty is not
// an index and must be ruled out before containers is read.
std::span<const Value> Value::items() const noexcept {
    if (!is_array() || ref_ == kEmpty) return {};
    const detail::Container& c = store_->containers[ref_];
    return {store_->values + c.first, c.count};
}

std::span<const Member> Value::members() const noexcept {
    if (!is_object() || ref_ == kEmpty) return {};
    const detail::Container& c = store_->containers[ref_];
    return {store_->members + c.first, c.count};
}

// Searches in source order and compares decoded keys, so an escaped and a plain spelling of one
// key match. With duplicate keys the first one wins, though members() lists them all. On a value
// that isn't an object the loop has nothing to visit and the result is null.
const Value* Value::find(std::string_view key) const noexcept {
    for (const auto& m : members())
        if (m.key.view() == key) return &m.value;
    return nullptr;
}

// The index just past the value's last byte, derived from ref_ so that the content needn't be
// scanned again.
std::size_t Value::end() const noexcept {
    switch (type()) {
        case Type::Null:
            return begin_ + std::size_t{4};
        case Type::Bool:
            return begin_ + std::size_t{as_bool() ? 4u : 5u};
        case Type::Number:
            return begin_ + std::size_t{ref_ & kLengthMask};
        case Type::String:
            // The length leaves out both quotes, hence the 2.
            if ((ref_ & kEscaped) == 0) return begin_ + std::size_t{ref_} + 2;
            // Decoding changes the length, so the second header field is used; it already counts
            // the quotes.
            return begin_ + std::size_t{load_u32(store_->arena + std::size_t{ref_ & ~kEscaped} * 4 + 4)};
        case Type::Array:
        case Type::Object:
            // An empty container has no entry that records its end, so the closing bracket is
            // looked up: for `[  ]` at 0 the skip from 1 stops at 3, and the end is 4.
            if (ref_ == kEmpty) return skip_ws(*store_, begin_ + std::size_t{1}) + 1;
            return store_->containers[ref_].end;
    }
    return begin_;
}

// Where the next token after the value starts: a comma, a closing bracket, or the size of the text
// after the root.
std::size_t Value::follow() const noexcept {
    return skip_ws(*store_, end());
}

// key_end is just past the key's closing quote, and the parser has made sure that a colon is the
// next thing after whitespace.
std::size_t Member::colon() const noexcept {
    return skip_ws(*value.store_, key_end);
}

std::string ParseError::to_string() const {
    return message + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

// What a document owns. The buffers that hold text wipe themselves when released.
struct Document::Storage {
    // A copy of the caller's text, which may therefore go away once parse() has returned.
    Chars text;
    Chars arena;
    // In the order the containers open; ref_ of an array or object with elements is an index into
    // this.
    std::vector<detail::Container> containers;
    std::vector<Value> values;  // the root, then the items of each array side by side
    std::vector<Member> members;
    // Raw pointers into the buffers above. Each parsed Value points at this one object, which
    // lives in the separately allocated Storage and so stays put when the Document is moved.
    detail::Store store{};
};

// Defined after Storage is complete, since destroying a document's storage needs the full type. A
// default-made or moved-from document has no storage, a state root() and position() allow for.
Document::Document() noexcept = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Without storage this refers to a static default Value, so the reference is valid either way.
const Value& Document::root() const noexcept {
    static constexpr Value none;
    return storage_ ? storage_->values.front() : none;
}

Position Document::position(std::size_t index) const noexcept {
    if (!storage_) return {1, index};
    return position_in({storage_->text.data(), storage_->text.size()}, index);
}

std::string Document::describe(std::string_view message, std::size_t index) const {
    return ParseError{std::string(message), position(index)}.to_string();
}

namespace {

void push_utf8(std::uint32_t cp, Chars& out);

// Returns -1 for a byte that isn't a hex digit, which hex4 turns into an error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Holds just an index; line and column are worked out in run() when the parse has failed, so a
// good text never pays for counting lines. The message is not owned and has to be a literal.
struct Failure {
    const char* message;
    std::size_t index;  // position index (see Document::position)
};

}  // namespace

// Recursive descent over the text, twice. The first pass (Fill = false) checks the caller's text,
// counts the values, records the size and end of each array and object that has elements (in the
// order they open) and decodes strings with escapes into the arena. The second (Fill = true) walks
// the document's copy of the same text and fills arrays of exactly the counted sizes: each array
// or object takes its block of elements when it opens. Error positions follow one rule: an error
// found while looking at a byte it has not taken yet points at that byte (index + 1); an error
// found on a byte already taken points at the last byte taken (index).
class Parser {
  public:
    // The text is viewed, not copied, and must outlive run(). A Parser serves one run, as its
    // counters are not set back.
    Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

    tl::expected<Document, ParseError> run() {
        // The longest text accepted is 2^30 - 1 bytes, exactly what kLengthMask can hold.
        if (s_.size() >= kMaxText) return tl::unexpected(ParseError{"document too large", {1, 0}});
        auto st = std::make_unique<Document::Storage>();
        st_ = st.get();
        bool ok = value<false>(nullptr);
        if (ok) {
            skip_ws();
            if (i_ < s_.size()) ok = peek_fail("trailing characters");
        }
        // s_ is still the caller's text here, the one the failure's index refers to.
        if (!ok) return tl::unexpected(ParseError{failure_.message, position_in(s_, failure_.index)});

        // Exactly sized before the document's own arrays are taken, so that the first pass's slack
        // never adds to the most the parse holds.
        st->containers.assign(counted_.begin(), counted_.end());
        // Swapping with an empty deque gives its memory back now, which clear() need not do.
        std::deque<detail::Container>().swap(counted_);
        // May move the arena, so it has to come before its address goes into the store.
        st->arena.shrink_to_fit();
        st->text.assign(s_.begin(), s_.end());
        // One extra for the root. items_ counts array items alone, since the value of an object's
        // member lives inside its Member.
        st->values.resize(1 + items_);
        st->members.resize(members_);
        // The addresses are taken after the last resize; growing one of these buffers later would
        // leave values pointing at released memory.
        st->store = {st->text.data(),       st->text.size(),      st->arena.data(),
                     st->containers.data(), st->values.data(),    st->members.data()};
        s_ = {st->text.data(), st->text.size()};
        i_ = 0;
        depth_ = 0;
        // The result can be ignored: these bytes passed the first pass, so the checks repeated on
        // the way can't fail.
        value<true>(&st->values.front());

        Document doc;
        doc.storage_ = std::move(st);
        return doc;
    }

  private:
    bool fail_at(const char* message, std::size_t index) {
        failure_ = {message, index};
        return false;
    }
    // i_ is one past the last byte taken, so in `nux` the mismatch at x gives index 3, column 3.
    // The false return lets callers write `return fail(...)`.
    bool fail(const char* message) { return fail_at(message, i_); }
    // In `[1 x]` the x at byte 3 hasn't been taken, so the index is 4. At the end of the text
    // there is no such byte, and the index is held at the text's size.
    bool peek_fail(const char* message) { return fail_at(message, std::min(s_.size(), i_ + 1)); }
    bool eof() const { return i_ >= s_.size(); }
    // Needs !eof(): there is no bounds check here.
    char peek() const { return s_[i_]; }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    // Reads one value after optional whitespace and leaves i_ just past it. `out` is null in the
    // first pass and is not touched there. The second pass writes no type: a value gets its store
    // and start, and ref_ if it is a number, string or container.
    template <bool Fill>
    bool value(Value* out) {
        skip_ws();
        if (eof()) return peek_fail("EOF while parsing a value");
        if constexpr (!Fill) {
            // Counts the root, containers, items and member values, but not keys: `[1,2]` makes 3.
            // Exactly max_values is still accepted.
            if (++values_ > options_.max_values) return peek_fail("too many values");
        } else {
            out->store_ = &st_->store;
            out->begin_ = static_cast<std::uint32_t>(i_);
        }
        switch (peek()) {
            case 'n':
                ++i_;
                return ident<Fill>("ull");
            case 't':
                ++i_;
                return ident<Fill>("rue");
            case 'f':
                ++i_;
                return ident<Fill>("alse");
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if constexpr (Fill) {
                    out->ref_ = skip_number();
                    return true;
                } else {
                    return number();
                }
            case '"':
                ++i_;
                if constexpr (Fill) {
                    out->ref_ = skip_string();
                    return true;
                } else {
                    return string();
                }
            case '[':
                return array<Fill>(out);
            case '{':
                return object<Fill>(out);
            default:
                return peek_fail("expected value");
        }
    }

    // `rest` is the word after its first letter, already taken. What follows the word isn't looked
    // at: in `nullx` the x is refused by the caller as trailing or as a missing comma.
    template <bool Fill>
    bool ident(std::string_view rest) {
        if constexpr (Fill) {
            i_ += rest.size();
            return true;
        }
        for (char expected : rest) {
            if (eof()) return fail("EOF while parsing a value");
            if (s_[i_++] != expected) return fail("expected ident");
        }
        return true;
    }

    // Checks JSON's grammar by hand, since from_chars is laxer and takes leading zeros, for one.
    // Leaves i_ at the first byte after the number.
    bool number() {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (eof()) return fail("EOF while parsing a value");
        const char first = s_[i_++];
        if (first < '0' || first > '9') return fail("invalid number");
        // A leading 0 must stand alone: `01` fails with the position on the 1.
        if (first == '0') {
            if (!eof() && peek() >= '0' && peek() <= '9') return peek_fail("invalid number");
        } else {
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        const std::size_t int_digits = i_ - start - (negative ? 1 : 0);
        bool exponent = false;
        if (!eof() && peek() == '.') {
            ++i_;
            if (eof()) return peek_fail("EOF while parsing a value");
            if (peek() < '0' || peek() > '9') return peek_fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            exponent = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (eof()) return fail("EOF while parsing a value");
            const char c = s_[i_++];
            if (c < '0' || c > '9') return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        // Only an exponent or more digits than the largest double has can leave the range.
        if (!exponent && int_digits <= std::numeric_limits<double>::max_exponent10) return true;
        const std::string_view raw = s_.substr(start, i_ - start);
        double f = 0;
        const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), f);
        // from_chars reports too large and too small alike. 1e999 is refused here, while 1e-999
        // passes and later reads as zero.
        if (res.ec == std::errc::result_out_of_range && overflows(raw)) return fail("number out of range");
        return true;
    }

    // A number already checked: its length and kind.
    std::uint32_t skip_number() {
        const std::size_t start = i_;
        // This loose set of characters is enough because the grammar has been checked: whatever
        // follows a valid number is whitespace, a comma, a closing bracket or the end.
        while (!eof() && ((peek() >= '0' && peek() <= '9') || peek() == '-' || peek() == '+' || peek() == '.' ||
                          peek() == 'e' || peek() == 'E'))
            ++i_;
        const std::string_view raw = s_.substr(start, i_ - start);
        return static_cast<std::uint32_t>(raw.size()) | (static_cast<std::uint32_t>(classify(raw)) << kKindShift);
    }

    // Whether a number whose conversion left the double range is too large (rather than too
    // small, which reads as zero).
    static bool overflows(std::string_view raw) {
        // Finds roughly where the leading digit stands and looks at the sign alone, as the number
        // is known to be outside the range. 123.4e306 gives 3 + 306 = 309, too large; 0.001e-400
        // gives -2 - 400 = -402, too small.
        std::size_t k = raw.front() == '-' ? 1 : 0;
        long long magnitude = 0;  // decimal exponent of the leading significant digit
        bool seen = false;
        long long int_digits = 0, leading_frac_zeros = 0;
        bool in_frac = false;
        for (; k < raw.size() && raw[k] != 'e' && raw[k] != 'E'; ++k) {
            if (raw[k] == '.') {
                in_frac = true;
                continue;
            }
            if (!seen && raw[k] == '0') {
                if (in_frac) ++leading_frac_zeros;
                continue;
            }
            if (!seen) seen = true;
            if (!in_frac) ++int_digits;
        }
        long long exp = 0;
        if (k < raw.size()) {
            ++k;
            bool neg = false;
            if (raw[k] == '+' || raw[k] == '-') neg = raw[k++] == '-';
            // The cap keeps an exponent with very many digits from overflowing the sum.
            for (; k < raw.size(); ++k) exp = std::min<long long>(exp * 10 + (raw[k] - '0'), 1'000'000'000LL);
            if (neg) exp = -exp;
        }
        magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
        return seen && magnitude > 0;
    }

    // Takes all four characters even if one is bad, so the error points at the last of them. With
    // fewer than four left it moves to the end of the text first. `out` is set on success alone.
    bool hex4(std::uint16_t& out) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fail("EOF while parsing a string");
        }
        std::uint16_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
            if (d < 0) ok = false;
            v = static_cast<std::uint16_t>((v << 4) | (d < 0 ? 0 : d));
        }
        i_ += 4;
        if (!ok) return fail("invalid escape");
        out = v;
        return true;
    }

    bool unicode_escape(Chars& out) {
        std::uint16_t n;
        if (!hex4(n)) return false;
        // A low surrogate can't come first; it is valid only as the second half of a pair.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            push_utf8(n, out);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (eof()) return fail("EOF while parsing a string");
            if (s_[i_++] != expected) return fail("unexpected end of hex escape");
        }
        std::uint16_t n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
        // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 = 0xF400, joined with 0x200
        // to 0xF600; adding 0x10000 gives U+1F600.
        push_utf8(((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u, out);
        return true;
    }

    // After the opening quote; leaves i_ after the closing quote. A string with escapes gets an
    // arena entry holding its decoded text; one without is checked where it stands.
    bool string() {
        const std::size_t open = i_ - 1;
        // Start of the run of plain bytes not yet copied to the arena. Runs are copied whole, when
        // an escape or the closing quote ends them.
        std::size_t segment = i_;
        Chars& arena = st_->arena;
        // An offset rather than a pointer, because the arena may move as it grows.
        std::size_t entry = SIZE_MAX;  // offset of this string's arena entry, once it has an escape
        auto flush = [&](std::size_t upto) { arena.insert(arena.end(), s_.data() + segment, s_.data() + upto); };
        while (true) {
            if (eof()) return fail("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                if (entry == SIZE_MAX) {
                    ++i_;
                    // i_ is past the closing quote, so both quotes come off: `"abc"` at 0 has i_ =
                    // 5 and length 3.
                    if (!is_valid_utf8(s_.substr(open + 1, i_ - open - 2))) return fail("invalid unicode code point");
                    return true;
                }
                flush(i_);
                ++i_;
                const std::size_t size = arena.size() - entry - kEntryHeader;
                // The decoded bytes are checked in one go. An escape adds whole characters, so it
                // can't complete a UTF-8 sequence that was cut off before it.
                if (!is_valid_utf8({arena.data() + entry + kEntryHeader, size})) return fail("invalid unicode code point");
                store_u32(arena.data() + entry, static_cast<std::uint32_t>(size));
                store_u32(arena.data() + entry + 4, static_cast<std::uint32_t>(i_ - open));
                // Padding keeps the next entry on a multiple of 4, which ref_ relies on. The
                // stored size leaves the padding out.
                arena.resize((arena.size() + 3) & ~std::size_t{3});
                return true;
            }
            // Without the cast, bytes from 0x80 up could be negative where char is signed and be
            // taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                ++i_;
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                ++i_;
                continue;
            }
            // The first escape opens the entry. Room for the header is kept now and filled in at
            // the closing quote, when both sizes are known.
            if (entry == SIZE_MAX) {
                entry = arena.size();
                arena.resize(entry + kEntryHeader);
            }
            flush(i_);
            ++i_;
            if (eof()) return fail("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    arena.push_back(e);
                    break;
                case 'b':
                    arena.push_back('\b');
                    break;
                case 'f':
                    arena.push_back('\f');
                    break;
                case 'n':
                    arena.push_back('\n');
                    break;
                case 'r':
                    arena.push_back('\r');
                    break;
                case 't':
                    arena.push_back('\t');
                    break;
                case 'u':
                    if (!unicode_escape(arena)) return false;
                    break;
                default:
                    return fail("invalid escape");
            }
            segment = i_;
        }
    }

    // A string already checked, after its opening quote: what Value::ref_ holds for it.
    std::uint32_t skip_string() {
        const std::size_t open = i_ - 1;
        bool escaped = false;
        while (s_[i_] != '"') {
            if (s_[i_] == '\\') {
                escaped = true;
                // Skipping an escape whole keeps `\"` from ending the string. A surrogate pair is
                // simply two rounds of six bytes.
                i_ += s_[i_ + 1] == 'u' ? 6 : 2;
            } else {
                ++i_;
            }
        }
        ++i_;
        if (!escaped) return static_cast<std::uint32_t>(i_ - open - 2);
        // Both passes meet the strings, keys included, in the same order, so a running offset
        // finds each entry. The step must round exactly as string() pads.
        const std::size_t entry = arena_next_;
        arena_next_ += (kEntryHeader + load_u32(st_->arena.data() + entry) + 3) & ~std::size_t{3};
        return kEscaped | static_cast<std::uint32_t>(entry / 4);
    }

    bool enter() {
        // Bounds the recursion between value(), array() and object(), and with it the stack used.
        // A max_depth of 3 permits two nested containers; the third fails at its opening bracket.
        if (++depth_ >= options_.max_depth) return peek_fail("recursion limit exceeded");
        return true;
    }

    // At the first element of an array or object: its entry in `containers`, and in the second
    // pass the place of its elements.
    template <bool Fill>
    std::uint32_t open_container(std::uint32_t& next_slot) {
        // In `[[1,2],3]` the outer array opens first and takes slots 1 and 2, after the root; the
        // inner one then takes 3 and 4. A container's elements thus stay together whatever is
        // nested between them.
        if constexpr (Fill) {
            detail::Container& c = st_->containers[next_container_];
            c.first = next_slot;
            next_slot += c.count;
            return next_container_++;
        } else {
            // A placeholder: count and end are set on closing, and first in the second pass.
            counted_.push_back({0, 0, 0});
            return static_cast<std::uint32_t>(counted_.size() - 1);
        }
    }

    // Must be called after the closing bracket is taken, since i_ becomes the recorded end. An
    // empty container has no entry; its ref_ becomes kEmpty.
    template <bool Fill>
    void close_container(Value* out, std::uint32_t entry, std::uint32_t count, std::size_t& total) {
        if constexpr (Fill) {
            out->ref_ = entry;
        } else if (entry != kEmpty) {
            counted_[entry].count = count;
            counted_[entry].end = static_cast<std::uint32_t>(i_);
            total += count;
        }
    }

    template <bool Fill>
    bool array(Value* out) {
        if (!enter()) return false;
        ++i_;
        // Stays kEmpty unless a first element is met, so both passes give entries to the same
        // containers and their numbering agrees.
        std::uint32_t entry = kEmpty, count = 0;
        Value* items = nullptr;
        while (true) {
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing a list");
            if (peek() == ']') break;
            if (count != 0) {
                if (peek() != ',') return peek_fail("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (eof()) return peek_fail("EOF while parsing a value");
                if (peek() == ']') return peek_fail("trailing comma");
            } else {
                entry = open_container<Fill>(next_value_);
                // Stays valid while nested values are filled, because the array already has its
                // final size.
                if constexpr (Fill) items = st_->values.data() + st_->containers[entry].first;
            }
            if (!value<Fill>(Fill ? items + count : nullptr)) return false;
            ++count;
        }
        ++i_;
        --depth_;
        close_container<Fill>(out, entry, count, items_);
        return true;
    }

    // Works like array(), with a key and colon before each value. Duplicate keys are kept, each as
    // its own member.
    template <bool Fill>
    bool object(Value* out) {
        if (!enter()) return false;
        ++i_;
        std::uint32_t entry = kEmpty, count = 0;
        Member* members = nullptr;
        while (true) {
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing an object");
            if (peek() == '}') break;
            if (count != 0) {
                if (peek() != ',') return peek_fail("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (eof()) return peek_fail("EOF while parsing a value");
                if (peek() == '}') return peek_fail("trailing comma");
            }
            if (peek() != '"') return peek_fail("key must be a string");
            if (count == 0) {
                entry = open_container<Fill>(next_member_);
                if constexpr (Fill) members = st_->members.data() + st_->containers[entry].first;
            }
            const std::size_t key_begin = i_;
            ++i_;
            if constexpr (Fill) {
                Member& m = members[count];
                // skip_string() moves i_ past the closing quote, which is what key_end needs
                // below. The key's text lies in the document's copy, or in the arena if it had
                // escapes.
                const std::string_view key = string_at(st_->store, key_begin, skip_string());
                m.key.data_ = key.data();
                m.key.size_ = static_cast<std::uint32_t>(key.size());
                m.key_begin = static_cast<std::uint32_t>(key_begin);
                m.key_end = static_cast<std::uint32_t>(i_);
            } else if (!string()) {
                return false;
            }
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing an object");
            if (peek() != ':') return peek_fail("expected `:`");
            ++i_;
            if (!value<Fill>(Fill ? &members[count].value : nullptr)) return false;
            ++count;
        }
        ++i_;
        --depth_;
        close_container<Fill>(out, entry, count, members_);
        return true;
    }

    // The caller's text in the first pass, the document's copy in the second.
    std::string_view s_;
    ParseOptions options_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    Failure failure_{"", 0};
    // Borrowed: run() holds the owner and passes it to the document.
    Document::Storage* st_ = nullptr;
    // Counted by the first pass; a deque grows without copying what it holds.
    std::deque<detail::Container> counted_;
    std::size_t values_ = 0;
    std::size_t items_ = 0;
    std::size_t members_ = 0;
    // Taken by the second.
    std::uint32_t next_container_ = 0;
    std::uint32_t next_value_ = 1;  // after the root
    std::uint32_t next_member_ = 0;
    std::size_t arena_next_ = 0;
};

namespace {

// Writes one to four bytes by size: U+00E9 becomes C3 A9. Surrogates don't get here, as
// unicode_escape() has joined or refused them.
void push_utf8(std::uint32_t cp, Chars& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Bad input comes back as a ParseError with its position, never as a partly filled document.
tl::expected<Document, ParseError> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).run();
}

}  // namespace qf::json
