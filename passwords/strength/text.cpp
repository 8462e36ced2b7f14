/*
 * Converts passwords between UTF-8 and scalar values and answers the questions about case, digits
 * and spaces that matching needs. ASCII takes short paths where it can; other text goes to ICU,
 * which works in UTF-16, so lower-casing converts there and back. Buffers that hold password text
 * use the wiping allocator, except the plain string encode_utf8 returns.
 */
#include "passwords/strength/text.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace qf::strength::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

using Utf16 = std::vector<UChar, WipingAllocator<UChar>>;

}  // namespace

// Reads the sequence length from the lead byte, gathers six bits from each continuation byte, then
// checks the result. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9. The limit counts scalars, not
// bytes, so a long input is cut between characters.
Text decode_utf8(std::string_view utf8, std::size_t max_scalars) {
    Text out;
    out.reserve(std::min(utf8.size(), max_scalars));
    std::size_t pos = 0;
    while (pos < utf8.size() && out.size() < max_scalars) {
        const auto lead = static_cast<unsigned char>(utf8[pos]);
        std::size_t length = 0;
        char32_t value = 0;
        // The smallest value that needs this length; a lower one is an overlong form and is
        // rejected.
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++pos;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        }
        // A stray continuation byte or an impossible lead leaves length at 0. The size check comes
        // before the loop, so a sequence cut off at the end is never read past.
        bool valid = length != 0 && pos + length <= utf8.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[pos + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        if (valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
            out.push_back(value);
            pos += length;
        } else {
            // Only one byte is skipped, so decoding resumes at the next one: a final E2 82 without
            // its third byte yields two replacements.
            out.push_back(kReplacement);
            ++pos;
        }
    }
    return out;
}

// Picks one to four bytes by the size of the value and does not check it: surrogates or values
// above 0x10FFFF would give invalid UTF-8. What decode_utf8 returns contains neither.
std::string encode_utf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

Text to_lower(TextView text) {
    bool ascii = true;
    for (const char32_t c : text) ascii = ascii && c < 0x80;
    Text out(text.begin(), text.end());
    if (ascii) {
        for (char32_t& c : out) c = is_ascii_upper(c) ? c + 32 : c;
        return out;
    }
    // Root-locale full lower-casing with ICU, which also knows the final form of sigma.
    Utf16 source;
    // Room for the worst case, a surrogate pair per scalar, so the buffer does not grow while it
    // is filled.
    source.reserve(text.size() * 2);
    for (const char32_t c : text) {
        if (c >= 0x10000) {
            source.push_back(U16_LEAD(c));
            source.push_back(U16_TRAIL(c));
        } else {
            source.push_back(static_cast<UChar>(c));
        }
    }
    // Lower-casing can lengthen the text: U+0130 becomes i and a combining dot, two units from
    // one.
    Utf16 lowered(source.size() * 3 + 8);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                        static_cast<int32_t>(source.size()), "", &status);
    if (U_FAILURE(status)) return out;  // cannot happen with this buffer size; keep the text as given
    out.clear();
    // U16_NEXT moves k on by one unit, or by two for a surrogate pair, so the loop header has no
    // step.
    for (int32_t k = 0; k < length;) {
        UChar32 c = 0;
        U16_NEXT(lowered.data(), k, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool lowers_to(TextView text, TextView lowered) {
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; })) {
        // ASCII lower-casing keeps the length, so differing lengths settle it; the other path
        // cannot use this test because its length may change.
        if (text.size() != lowered.size()) return false;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if ((is_ascii_upper(text[k]) ? text[k] + 32 : text[k]) != lowered[k]) return false;
        }
        return true;
    }
    return view(to_lower(text)) == lowered;
}

bool is_upper(char32_t c) noexcept { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lower(char32_t c) noexcept { return u_isULowercase(static_cast<UChar32>(c)); }

bool is_cased(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

bool is_decimal_beyond_ascii(char32_t c) noexcept {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// ICU returns -1 for a character without a decimal digit value, so callers test is_decimal first.
int decimal_value_beyond_ascii(char32_t c) noexcept { return u_charDigitValue(static_cast<UChar32>(c)); }

// A fixed list instead of an ICU property: the separators 0x1C to 0x1F count as spaces here,
// though Unicode's White_Space leaves them out.
bool is_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Folds from the left: 2, 20, 201, 2017. Digits of different scripts may mix, an empty run gives
// 0, and eight digits stay well within int.
int decimal_number(TextView digits) noexcept {
    int value = 0;
    for (const char32_t c : digits) value = value * 10 + decimal_value(c);
    return value;
}

}  // namespace qf::strength::detail
