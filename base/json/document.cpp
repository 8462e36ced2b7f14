#include "base/json/document.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qf::json {

const Value* Value::find(std::string_view key) const noexcept {
    for (const auto& m : members_)
        if (m.key.view() == key) return &m.value;
    return nullptr;
}

std::string ParseError::to_string() const {
    return message + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

Position Document::position(std::size_t index) const noexcept {
    // line_starts_ always begins with 0; find the last line start not after index.
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), index);
    const auto line = static_cast<std::size_t>(it - line_starts_.begin());
    return {line, index - *(it - 1)};
}

std::string Document::describe(std::string_view message, std::size_t index) const {
    return ParseError{std::string(message), position(index)}.to_string();
}

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

void push_utf8(std::uint32_t cp, SecretString& out) {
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Failure {
    const char* message;
    std::size_t index;  // position index (see Document::position)
};

}  // namespace

// Recursive descent over the text. Error positions follow one rule: an error found while looking
// at a byte it has not taken yet points at that byte (index + 1); an error found on a byte already
// taken points at the last byte taken (index).
class Parser {
  public:
    Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

    tl::expected<Document, ParseError> run() {
        Document doc;
        doc.line_starts_.push_back(0);
        for (std::size_t k = 0; k < s_.size(); ++k)
            if (s_[k] == '\n') doc.line_starts_.push_back(k + 1);
        bool ok = value(doc.root_);
        if (ok) {
            skip_ws();
            doc.root_.follow_ = i_;
            if (i_ < s_.size()) ok = peek_fail("trailing characters");
        }
        if (!ok) return tl::unexpected(ParseError{failure_.message, doc.position(failure_.index)});
        return doc;
    }

  private:
    bool fail_at(const char* message, std::size_t index) {
        failure_ = {message, index};
        return false;
    }
    bool fail(const char* message) { return fail_at(message, i_); }
    bool peek_fail(const char* message) { return fail_at(message, std::min(s_.size(), i_ + 1)); }
    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    bool value(Value& out) {
        skip_ws();
        if (eof()) return peek_fail("EOF while parsing a value");
        if (++values_ > options_.max_values) return peek_fail("too many values");
        out.begin_ = i_;
        bool ok;
        switch (peek()) {
            case 'n':
                ++i_;
                ok = ident("ull");
                out.type_ = Type::Null;
                break;
            case 't':
                ++i_;
                ok = ident("rue");
                out.type_ = Type::Bool;
                out.scalar_.boolean = true;
                break;
            case 'f':
                ++i_;
                ok = ident("alse");
                out.type_ = Type::Bool;
                break;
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
                ok = number(out);
                break;
            case '"':
                ++i_;
                out.type_ = Type::String;
                ok = string(out.text_);
                break;
            case '[':
                ok = array(out);
                break;
            case '{':
                ok = object(out);
                break;
            default:
                return peek_fail("expected value");
        }
        out.end_ = i_;
        return ok;
    }

    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (eof()) return fail("EOF while parsing a value");
            if (s_[i_++] != expected) return fail("expected ident");
        }
        return true;
    }

    bool number(Value& out) {
        out.type_ = Type::Number;
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (eof()) return fail("EOF while parsing a value");
        const char first = s_[i_++];
        if (first < '0' || first > '9') return fail("invalid number");
        std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
        bool fits = true;
        bool is_float = false;
        if (first == '0') {
            if (!eof() && peek() >= '0' && peek() <= '9') return peek_fail("invalid number");
        } else {
            while (!eof() && peek() >= '0' && peek() <= '9') {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
                if (fits) significand = significand * 10 + digit;
                ++i_;
            }
        }
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (eof()) return peek_fail("EOF while parsing a value");
            if (peek() < '0' || peek() > '9') return peek_fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (eof()) return fail("EOF while parsing a value");
            const char c = s_[i_++];
            if (c < '0' || c > '9') return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        const std::string_view raw = s_.substr(start, i_ - start);
        out.text_.assign(raw.begin(), raw.end());

        double f = 0;
        const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), f);
        if (res.ec == std::errc::result_out_of_range) {
            if (overflows(raw)) return fail("number out of range");
            f = negative ? -0.0 : 0.0;
        }
        out.scalar_.f = f;
        if (is_float || !fits) {
            out.number_kind_ = NumberKind::Float;
        } else if (!negative) {
            out.number_kind_ = NumberKind::Unsigned;
            out.scalar_.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // "-0" and magnitudes beyond the signed range are floats.
            out.number_kind_ = NumberKind::Float;
        } else {
            out.number_kind_ = NumberKind::Negative;
            out.scalar_.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                    : -static_cast<std::int64_t>(significand);
        }
        return true;
    }

    // Whether a number whose conversion left the double range is too large (rather than too
    // small, which reads as zero).
    static bool overflows(std::string_view raw) {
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
            for (; k < raw.size(); ++k) exp = std::min<long long>(exp * 10 + (raw[k] - '0'), 1'000'000'000LL);
            if (neg) exp = -exp;
        }
        magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
        return seen && magnitude > 0;
    }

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

    bool unicode_escape(SecretString& out) {
        std::uint16_t n;
        if (!hex4(n)) return false;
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
        push_utf8(((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u, out);
        return true;
    }

    // After the opening quote; leaves i_ after the closing quote.
    bool string(SecretString& out) {
        std::size_t segment = i_;
        auto flush = [&](std::size_t upto) {
            const auto part = s_.substr(segment, upto - segment);
            out.append(part.begin(), part.end());
        };
        while (true) {
            if (eof()) return fail("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                flush(i_);
                ++i_;
                if (!is_valid_utf8(out.view())) return fail("invalid unicode code point");
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                ++i_;
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                ++i_;
                continue;
            }
            flush(i_);
            ++i_;
            if (eof()) return fail("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    if (!unicode_escape(out)) return false;
                    break;
                default:
                    return fail("invalid escape");
            }
            segment = i_;
        }
    }

    bool enter() {
        if (++depth_ >= options_.max_depth) return peek_fail("recursion limit exceeded");
        return true;
    }

    bool array(Value& out) {
        out.type_ = Type::Array;
        if (!enter()) return false;
        ++i_;
        bool first = true;
        while (true) {
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing a list");
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return peek_fail("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (eof()) return peek_fail("EOF while parsing a value");
                if (peek() == ']') return peek_fail("trailing comma");
            }
            first = false;
            Value& item = out.items_.emplace_back();
            if (!value(item)) return false;
            skip_ws();
            item.follow_ = i_;
        }
        ++i_;
        --depth_;
        return true;
    }

    bool object(Value& out) {
        out.type_ = Type::Object;
        if (!enter()) return false;
        ++i_;
        bool first = true;
        while (true) {
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return peek_fail("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (eof()) return peek_fail("EOF while parsing a value");
                if (peek() == '}') return peek_fail("trailing comma");
            }
            if (peek() != '"') return peek_fail("key must be a string");
            first = false;
            Member& m = out.members_.emplace_back();
            m.key_begin = i_;
            ++i_;
            if (!string(m.key)) return false;
            m.key_end = i_;
            skip_ws();
            if (eof()) return peek_fail("EOF while parsing an object");
            if (peek() != ':') return peek_fail("expected `:`");
            m.colon = i_;
            ++i_;
            if (!value(m.value)) return false;
            skip_ws();
            m.value.follow_ = i_;
        }
        ++i_;
        --depth_;
        return true;
    }

    std::string_view s_;
    ParseOptions options_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    Failure failure_{"", 0};
};

tl::expected<Document, ParseError> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).run();
}

}  // namespace qf::json
