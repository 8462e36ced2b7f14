/*
 * Decodes, trims, lower-cases and repairs UTF-8 text. The ICU-based functions index with int32_t,
 * so each passes its input through icu_length first; scalars refuses text that this would shorten,
 * while the others work on the leading part. with_replacement_characters checks the bytes itself
 * with size_t indexes and has no such limit.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qf::unicode {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the test.
// Empty text counts as ASCII.
bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lengths stay within int32_t for ICU: callers pass titles, labels and search texts, never more
// than a few hundred kilobytes; longer input is simply processed in its first 2 GiB.
std::int32_t icu_length(std::string_view text) noexcept {
    return static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
}

}  // namespace

std::size_t scalar_count(std::string_view utf8) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t length = icu_length(utf8);
    std::size_t count = 0;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past one character or one ill-formed sequence, setting c negative for
        // the latter. c is ignored here, so either adds one: C3 A9 counts 1.
        U8_NEXT(s, i, length, c);
        ++count;
    }
    return count;
}

std::optional<std::u32string> scalars(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t length = icu_length(utf8);
    // A shortened length would yield only a prefix that looks complete, so such text gives no
    // result at all.
    if (static_cast<std::size_t>(length) != utf8.size()) return std::nullopt;
    std::u32string out;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// Each loop decodes with a trial index and commits it only if the character was white space, so an
// ill-formed sequence stops trimming and is kept. For a blank, "a" and U+00A0 (4 bytes), begin
// becomes 1 and end 2. In all-blank text begin reaches the end, the second loop is skipped and the
// view is empty.
std::string_view trim(std::string_view utf8) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t length = icu_length(utf8);
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view utf8) {
    // ASCII maps to ASCII with no context rules; most titles and queries take this path.
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    out.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root rules whatever the process locale. The result can
    // outgrow the reserve: U+0130, two bytes, becomes i plus U+0307, three bytes.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), icu_length(utf8)), sink, nullptr, status);
    // Case mapping fails only on resource exhaustion; searching must not fail, so the text is
    // then compared as it is.
    if (U_FAILURE(status)) return std::string(utf8);
    return out;
}

std::string with_replacement_characters(std::string_view utf8) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        }
        // Length is still 0 for 0x80 to 0xC1 and 0xF5 to 0xFF: continuation bytes, leads of
        // overlong two-byte forms, and leads past U+10FFFF.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // k counts the bytes accepted so far, lead included. For E2 82 41 it stops at 2 of 3, so
        // one U+FFFD replaces E2 82.
        std::size_t k = 1;
        for (; k < length && i + k < utf8.size(); ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
        }
        if (k == length) {
            out.append(utf8.substr(i, length));
        } else {
            out += replacement;
        }
        // Skips just the accepted bytes, so the one that broke the sequence is examined next as a
        // lead; k is at least 1, so the loop advances.
        i += k;
    }
    return out;
}

}  // namespace qf::unicode
