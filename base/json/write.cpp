/*
 * Builds JSON text by appending to one self-wiping buffer, and lays finished compact text out
 * again with indentation. Each value method calls separate() for a comma that may be due, then
 * appends its own bytes. Nothing checks nesting or key order, so callers must pair begin with end
 * and follow each key with one value. write_value drives these methods recursively over a parsed
 * tree.
 */
#include "base/json/write.hpp"

#include <charconv>

namespace qf::json {

// One flag serves every depth: opening a container or writing a key clears it, finishing a value
// sets it. In [1,[2],3] the commas before [2] and before 3 come from here, and none follows an
// opening bracket.
void Writer::separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
}
Writer& Writer::end_object() {
    out_.push_back('}');
    // The closed object is itself a value in its parent, so a following sibling needs a comma even
    // if the object was empty.
    need_comma_ = true;
    return *this;
}
Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}
Writer& Writer::key(std::string_view name) {
    string(name);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    separate();
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const auto u = static_cast<unsigned char>(c);
        // Compared unsigned, so UTF-8 bytes from 0x80 up stay in the run instead of looking like
        // negative control characters.
        if (u >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(text.data() + run, text.data() + k);
        run = k + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out_ += "\\u00";
                    out_.push_back(hex[u >> 4]);
                    out_.push_back(hex[u & 0xF]);
                }
        }
    }
    // Copies what follows the last escape: the whole text if nothing was escaped, nothing if it
    // ended in an escaped byte.
    out_.append(text.data() + run, text.data() + text.size());
    out_.push_back('"');
    return *this;
}

namespace {
// Numbers can be key bytes (arrays of integers): the scratch buffer is wiped.
template <class Int>
void append_number(SecretString& out, Int n) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars has room; it writes
    // no terminator, hence the append up to res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
    secure_wipe(buf, sizeof buf);
}
}  // namespace

Writer& Writer::uint(std::uint64_t n) {
    separate();
    append_number(out_, n);
    return *this;
}
Writer& Writer::integer(std::int64_t n) {
    separate();
    append_number(out_, n);
    return *this;
}
Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}
// The text goes in unchecked and counts as one value for the next comma, so it must be exactly one
// complete JSON value.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_.append(json.begin(), json.end());
    return *this;
}

void write_value(Writer& out, const Value& value) {
    switch (value.type()) {
        case Type::Null:
            out.null();
            return;
        case Type::Bool:
            out.boolean(value.as_bool());
            return;
        case Type::Number:
            out.raw(value.text());
            return;
        case Type::String:
            out.string(value.text());
            return;
        case Type::Array:
            out.begin_array();
            for (const auto& item : value.items()) write_value(out, item);
            out.end_array();
            return;
        case Type::Object:
            out.begin_object();
            for (const auto& member : value.members()) {
                out.key(member.key.view());
                write_value(out, member.value);
            }
            out.end_object();
            return;
    }
}

namespace {

// Only whitespace between tokens is added. With width 2, {"a":[1]} puts "a": [ at two blanks, 1 at
// four, ] at two and } at none. Brackets must balance, because depth is unsigned and is
// decremented at closers.
template <class Out>
Out indent_into(std::string_view compact, std::size_t width) {
    Out out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    const auto new_line = [&] {
        out.push_back('\n');
        out.append(depth * width, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // Copied through to its closing quote, escapes included.
                std::size_t end = i + 1;
                while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
                // substr clamps the length, so an unclosed literal runs to the end of the text.
                // Moving i to the closing quote keeps brackets and commas inside strings from
                // being read as structure.
                const std::string_view literal = compact.substr(i, end + 1 - i);
                out.append(literal.begin(), literal.end());
                i = end;
                break;
            }
            case '{':
            case '[': {
                const char close = c == '{' ? '}' : ']';
                out.push_back(c);
                if (i + 1 < compact.size() && compact[i + 1] == close) {
                    out.push_back(close);
                    ++i;
                    break;
                }
                ++depth;
                new_line();
                break;
            }
            case '}':
            case ']':
                // Depth drops before the line break so the closer aligns with the line that holds
                // its opener.
                --depth;
                new_line();
                out.push_back(c);
                break;
            case ',':
                out.push_back(',');
                new_line();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string indented(std::string_view compact, std::size_t width) {
    return indent_into<std::string>(compact, width);
}

SecretString indented_secret(std::string_view compact, std::size_t width) {
    return indent_into<SecretString>(compact, width);
}

}  // namespace qf::json
