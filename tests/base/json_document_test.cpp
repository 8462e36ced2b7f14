/*
 * Parses short texts and checks the resulting tree, the kind given to each number and the exact
 * wording and position of errors. A parse yields either a document, read through its root value,
 * or an error with a message and a place. Lines count from 1, and columns count bytes, not
 * characters. The expected strings are compared whole, so a change to a message or to the point
 * where the parser stops shows up here.
 */
#include "base/json/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::json {
namespace {

TEST(JsonDocument, KeepsMembersInOrderWithDuplicatesAndPositions) {
    const std::string text = "{\"b\":1,\n \"a\":[true,null],\"b\":\"x\\u00e9\\ud83d\\ude00\"}";
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().to_string();
    const auto& members = doc->root().members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key.view(), "b");
    EXPECT_EQ(members[1].key.view(), "a");
    EXPECT_EQ(members[2].key.view(), "b");
    EXPECT_EQ(members[2].value.text(), "x\xc3\xa9\xf0\x9f\x98\x80");
    // Compares addresses: with a duplicated key, find must return the first member and not the
    // last.
    EXPECT_EQ(doc->root().find("b"), &members[0].value);
    const Value& arr = members[1].value;
    ASSERT_TRUE(arr.is_array());
    EXPECT_TRUE(arr.items()[0].as_bool());
    EXPECT_TRUE(arr.items()[1].is_null());
    // "a" opens on line 2 at column 2; the byte at offset k is at column position(k + 1).
    EXPECT_EQ(doc->position(members[1].key_begin + 1), (Position{2, 2}));
    // The argument counts bytes already passed, so 0 lies before the first byte, at column 0. The
    // key above opens at offset 9, and position(10) counts two bytes since the newline at offset
    // 7.
    EXPECT_EQ(doc->position(0), (Position{1, 0}));
}

TEST(JsonDocument, ClassifiesNumbersExactly) {
    struct Case {
        const char* text;
        NumberKind kind;
    };
    // Pairs of neighbours mark the edges: 2^64 - 1 is still Unsigned and one more is Float; -2^63
    // is still Negative and one less is Float. A fraction or exponent makes a Float even of a
    // whole value such as 2.0, and -0 is one because an integer cannot keep the sign. 1e-400 is
    // too small for a double but is accepted, unlike 1e400 in the error table below.
    const Case cases[] = {
        {"0", NumberKind::Unsigned},
        {"18446744073709551615", NumberKind::Unsigned},
        {"18446744073709551616", NumberKind::Float},
        {"-1", NumberKind::Negative},
        {"-9223372036854775808", NumberKind::Negative},
        {"-9223372036854775809", NumberKind::Float},
        {"-0", NumberKind::Float},
        {"2.0", NumberKind::Float},
        {"1e3", NumberKind::Float},
        {"1E-2", NumberKind::Float},
        {"1e-400", NumberKind::Float},
    };
    for (const auto& c : cases) {
        auto doc = parse(std::string(c.text));
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
        EXPECT_EQ(doc->root().number_kind(), c.kind) << c.text;
        // The number keeps its spelling: 1E-2 is not rewritten.
        EXPECT_EQ(doc->root().text(), c.text);
    }
    // Read as an exact integer; a double would round this value up to 2^64.
    EXPECT_EQ(parse(std::string("18446744073709551615"))->root().as_u64(), 18446744073709551615ull);
    EXPECT_EQ(parse(std::string("-9223372036854775808"))->root().as_i64(), INT64_MIN);
    EXPECT_EQ(parse(std::string("2.5"))->root().as_f64(), 2.5);
}

TEST(JsonDocument, RefusesWithMessageAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"v\":1} x", "trailing characters at line 1 column 9"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"{\n  \"a\": [1,\n  x]}", "expected value at line 3 column 3"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().to_string(), c.error) << c.text;
    }
}

TEST(JsonDocument, LimitsNesting) {
    // 127 levels are the most allowed; the 128th bracket is refused, which is why the error below
    // names column 128.
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    // Far deeper than the limit, so the parser has to stop by count before nesting can exhaust the
    // stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto doc = parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().to_string(), "recursion limit exceeded at line 1 column 128");
    auto objects = parse(std::string(200, '{'));
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().message, "key must be a string");  // the second brace is no key
}

}  // namespace
}  // namespace qf::json
