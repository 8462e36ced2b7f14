// What a parsed document costs, measured on the heap (not the clock): a small multiple of its text
// whatever the text is made of, and nothing much when the value cap for outside input refuses it.
#include <gtest/gtest.h>

#include <string>

#include "base/json/document.hpp"
#include "tests/base/heap_meter.hpp"

namespace qf::json {
namespace {

namespace heap = qf::testing::heap;

// `open`, then `count` copies of `unit` separated by commas, then `close`.
std::string repeated(std::string_view open, std::string_view unit, std::size_t count, std::string_view close) {
    // With "[", "0", 3 and "]" this gives [0,0,0]; a count of zero gives just the opening and
    // closing. The reservation allows a comma for each unit, one more than is used, so the text
    // does not regrow while it is built.
    std::string text;
    text.reserve(open.size() + count * (unit.size() + 1) + close.size());
    text += open;
    for (std::size_t k = 0; k < count; ++k) {
        if (k) text += ',';
        text += unit;
    }
    text += close;
    return text;
}

constexpr std::string_view kRecord =
    R"({"id":1234,"name":"Item 1234","login":{"username":"user","uris":[{"match":null,"uri":"https://example.org/"}]},)"
    R"("fields":[{"name":"pin","value":"1\u00e934","type":1}],"favorite":false})";

TEST(JsonMemory, ADocumentCostsASmallMultipleOfItsTextWhateverItsShape) {
    struct Case {
        const char* shape;
        std::string text;
        std::size_t values;  // of the root
        double most;         // bytes of heap at the peak per byte of text
    };
    // 126 lists here plus the outer one added below make 127, the deepest nesting the parser
    // accepts.
    const std::string tower = std::string(126, '[') + "0" + std::string(126, ']');
    // Each ceiling belongs to its shape, because the cost per byte of text depends on how many
    // values the text packs in. Two million zeros take 4,000,001 bytes, so a ceiling of 10 allows
    // about 20 bytes of heap for each value.
    const Case cases[] = {
        {"numbers", repeated("[", "0", 2'000'000, "]"), 2'000'000, 10},
        {"short strings", repeated("[", R"("ab")", 1'000'000, "]"), 1'000'000, 5},
        {"empty objects", repeated("[", "{}", 1'500'000, "]"), 1'500'000, 7},
        {"members", repeated("{", R"("k":0)", 800'000, "}"), 800'000, 9},
        {"deep records", repeated("[", kRecord, 30'000, "]"), 30'000, 5},
        {"lists nested as deep as they may go", repeated("[", tower, 16'000, "]"), 16'000, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        // Marked after the texts are built, so they belong to the base and only what parsing adds
        // is measured.
        heap::Peak peak;
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << doc.error().to_string();
        const Value& root = doc->root();
        // The shapes include both lists and objects, and the count is that of the root's direct
        // children only.
        EXPECT_EQ(root.is_array() ? root.items().size() : root.members().size(), c.values);
        const double ratio = static_cast<double>(peak.bytes()) / static_cast<double>(c.text.size());
        EXPECT_LE(ratio, c.most) << peak.bytes() << " bytes for " << c.text.size() << " bytes of text";
    }
}

TEST(JsonMemory, TwentyMegabytesOfZerosParseUnder256MiB) {
    const std::string zeros = repeated("[", "0", 10'000'000, "]");
    heap::Peak peak;
    auto doc = parse(zeros);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->root().items().size(), 10'000'000u);
    // Reading the last element shows that the list is filled to its end and does not merely report
    // the right size.
    EXPECT_EQ(doc->root().items().back().as_u64(), 0u);
    // The text is 20,000,001 bytes and the bound 268,435,456, about 13 times as much.
    EXPECT_LT(peak.bytes(), std::size_t{256} << 20);
}

TEST(JsonMemory, TheCapForOutsideInputRefusesBeforeTheDocumentIsBuilt) {
    struct Case {
        const char* shape;
        std::string text;
        std::string error;
    };
    const std::string at = "too many values at line 1 column ";
    // The root counts as a value too, so the cap is passed at child number max_outside_values. The
    // zero numbered k stands at column 2k, and the object numbered k opens at column 3k - 1: the
    // first at 2, the second at 5.
    const Case cases[] = {
        {"ten million zeros", repeated("[", "0", 10'000'000, "]"), at + std::to_string(2 * max_outside_values)},
        {"17 million empty objects", repeated("[", "{}", 17'000'000, "]"),
         at + std::to_string(3 * max_outside_values - 1)},
    };
    ParseOptions options;
    // The test above parses the same ten million zeros without this option, so the refusal comes
    // from the cap alone.
    options.max_values = max_outside_values;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        heap::Peak peak;
        auto doc = parse(c.text, options);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().to_string(), c.error);
        // The texts are about 20 and 51 million bytes, so even a copy of the input would break the
        // bound of 1 MiB.
        EXPECT_LT(peak.bytes(), std::size_t{1} << 20);
    }
}

}  // namespace
}  // namespace qf::json
