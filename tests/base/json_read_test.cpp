/*
 * Runs a table-driven JSON reader through `read_document` and pins both the values it yields and
 * the exact text and position of its refusals. Two field tables, one nested in the other, describe
 * the sample shape; a third, built inside its test, adds a custom check and refuses unknown keys.
 * Refusal cases pair a document with the whole error string, so wording, line and column are all
 * part of the contract. The last test fixes the number text that floating point refusals quote.
 */
#include "base/json/read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qf::json {
namespace {

struct Inner {
    std::uint32_t n = 0;
};
// `extra` is the one optional member: the object form may leave it out, but the array form must
// still give it a place, with null for no value.
struct Sample {
    std::uint8_t small = 0;
    std::string name;
    Inner inner;
    std::optional<std::uint32_t> extra;
};

const Struct<Inner>& inner_table() {
    // A function-local static is built on first use, so `sample_table` can use this table while
    // building its own, whatever the initialisation order.
    static const Struct<Inner> t{"Inner", {field("n", &Inner::n, ReadFn<std::uint32_t>(read_u32))}};
    return t;
}
const Struct<Sample>& sample_table() {
    static const Struct<Sample> t{"Sample",
                                  {field("small", &Sample::small, ReadFn<std::uint8_t>(read_u8)),
                                   field("name", &Sample::name, ReadFn<std::string>(read_string)),
                                   field("inner", &Sample::inner, ReadFn<Inner>(inner_table())),
                                   optional_field("extra", &Sample::extra, ReadFn<std::uint32_t>(read_u32))}};
    return t;
}

TEST(JsonRead, ObjectAndArrayFormsReadTheSame) {
    // The keys come out of table order, and the unknown key holds a nested object and array that
    // must be skipped whole. 255 and 4294967295 are the largest u8 and u32 values.
    auto a = sample_table().read_document(
        R"({"name":"x","skip":{"deep":[1,2]},"small":255,"inner":{"n":4294967295}})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->small, 255);
    EXPECT_EQ(a->name, "x");
    EXPECT_EQ(a->inner.n, 4294967295u);
    EXPECT_FALSE(a->extra);
    auto b = sample_table().read_document(R"( [255, "x", [4294967295], null] )");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->small, 255);
    EXPECT_EQ(b->inner.n, 4294967295u);
    EXPECT_FALSE(b->extra);
    auto c = sample_table().read_document(R"({"small":1,"name":"","inner":{"n":0},"extra":7})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->extra, 7u);
}

TEST(JsonRead, RefusesByTheSharedRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1. In the first case `{"inner":` takes 9 characters and `{"n":1}` takes
    // 7, so the closing brace is column 17; `name` is absent too, but `small` comes first in the
    // table. A sequence in place of a string is refused before its bracket is consumed:
    // `{"small":1,"name":` is 18 characters, hence column 18.
    const Case cases[] = {
        // missing fields: the first in field order, at the closing brace of the object lacking it
        {R"({"inner":{"n":1}})", "missing field `small` at line 1 column 17"},
        {R"({"small":1,"inner":{"n":1}})", "missing field `name` at line 1 column 27"},
        {R"({"small":1,"name":"a","inner":{}})", "missing field `n` at line 1 column 32"},
        // duplicates, even with equal values, at the end of the repeated key
        {R"({"small":1,"small":1,"name":"a","inner":{"n":1}})",
         "duplicate field `small` at line 1 column 18"},
        {R"({"small":1,"name":"a","inner":{"n":1,"n":2}})", "duplicate field `n` at line 1 column 40"},
        // integer widths and types, at the end of the value
        {R"({"small":256,"name":"a","inner":{"n":1}})",
         "invalid value: integer `256`, expected u8 at line 1 column 12"},
        {R"({"small":-1,"name":"a","inner":{"n":1}})",
         "invalid value: integer `-1`, expected u8 at line 1 column 11"},
        {R"({"small":1,"name":"a","inner":{"n":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
        {R"({"small":1.5,"name":"a","inner":{"n":1}})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 12"},
        {R"({"small":2.0,"name":"a","inner":{"n":1}})",
         "invalid type: floating point `2.0`, expected u8 at line 1 column 12"},
        {R"({"small":1e3,"name":"a","inner":{"n":1}})",
         "invalid type: floating point `1000.0`, expected u8 at line 1 column 12"},
        {R"({"small":"1","name":"a","inner":{"n":1}})",
         "invalid type: string \"1\", expected u8 at line 1 column 12"},
        {R"({"small":true,"name":"a","inner":{"n":1}})",
         "invalid type: boolean `true`, expected u8 at line 1 column 13"},
        {R"({"small":1,"name":null,"inner":{"n":1}})",
         "invalid type: null, expected a string at line 1 column 22"},
        {R"({"small":1,"name":["a"],"inner":{"n":1}})",
         "invalid type: sequence, expected a string at line 1 column 18"},
        {R"({"small":1,"name":"a","inner":"x"})",
         "invalid type: string \"x\", expected struct Inner at line 1 column 33"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"({"small":1,"name":"a","inner":{"n":1},"extra":"7"})",
         "invalid type: string \"7\", expected u32 at line 1 column 49"},
        // array form: too short names the shape, too long fails at the first extra element
        {R"([1,"a",[1]])", "invalid length 3, expected struct Sample with 4 elements at line 1 column 11"},
        {R"([1,"a",[]])", "invalid length 0, expected struct Inner with 1 element at line 1 column 9"},
        {R"([1,"a",[1],null,5])", "trailing characters at line 1 column 17"},
        {R"([1,"a",[1,2],null])", "trailing characters at line 1 column 11"},
        // the document is one value; syntax errors keep their own position
        {R"({"small":1,"name":"a","inner":{"n":1}}{})", "trailing characters at line 1 column 39"},
        {"{\"small\":1,\n\"name\":\"a\",\n\"inner\":{\"n\":1}\n,\"small\":2}",
         "duplicate field `small` at line 4 column 8"},
    };
    for (const auto& c : cases) {
        auto r = sample_table().read_document(std::string(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

struct Strict {
    std::string a, b, c;
};

TEST(JsonRead, CustomChecksArePlacedAfterTheirValueAndUnknownKeysCanBeRefused) {
    // Reading comes first, so a value of the wrong type keeps the reader's own error. Only a
    // string that was read reaches the length check, where the three bytes of `xyz` exceed two.
    const ReadFn<std::string> short_text = [](const Value& v, std::string& out) -> Status {
        if (auto st = read_string(v, out); !st) return st;
        if (out.size() > 2) return custom("too long");
        return {};
    };
    const Struct<Strict> strict{"Strict",
                                {field("a", &Strict::a, short_text), field("b", &Strict::b, short_text),
                                 field("c", &Strict::c, short_text)},
                                Unknown::Refuse};
    struct Case {
        const char* text;
        const char* error;
    };
    // A custom error takes the position reached after the reader has moved on from the value. In
    // the first case `{"a":"xyz"` fills columns 1 to 10 and the blank is 11. In the last, the
    // unknown key is refused at its closing quote, column 12, before the absent `b` and `c` are
    // reported.
    const Case cases[] = {
        {R"({"a":"xyz" ,"b":"","c":""})", "too long at line 1 column 11"},  // before the comma
        {R"({"b":"","c":"","a":"xyz" })", "too long at line 1 column 26"},  // past the closing brace
        {R"(["xyz" , "", ""])", "too long at line 1 column 9"},  // past the comma, at the next element
        {R"(["", "", "xyz"])", "too long at line 1 column 15"},  // past the closing bracket
        {R"({"a":"","zz":1})", "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto r = strict.read_document(std::string(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(JsonRead, FloatTextIsShortestWithADecimalPoint) {
    // Zero keeps its sign, and whole numbers gain `.0`. The last value is 2 to the 64th: the
    // shortest digits that identify the double are 18446744073709552, and zeros fill the remaining
    // places.
    EXPECT_EQ(float_text(1.5), "1.5");
    EXPECT_EQ(float_text(2.0), "2.0");
    EXPECT_EQ(float_text(-0.0), "-0.0");
    EXPECT_EQ(float_text(0.001), "0.001");
    EXPECT_EQ(float_text(18446744073709551616.0), "18446744073709552000.0");
}

}  // namespace
}  // namespace qf::json
