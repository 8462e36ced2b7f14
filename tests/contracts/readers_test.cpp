// Argument readers: the decode texts the interface sees, one table per concern.
#include <gtest/gtest.h>

#include "contracts/arguments.hpp"

namespace qf::contracts {
namespace {

// Parse failures and reader failures both end up in the error side of one ReadResult, so a test
// can assert once and then look at the value. The parse error is turned into text first because
// the reader's own errors are strings.
template <class T>
ReadResult<T> read_text(const char* text) {
    auto doc = json::parse(text);
    if (!doc) return tl::unexpected(doc.error().to_string());
    return read<T>(doc->root());
}

// Folds three outcomes into one string so that a table can compare them directly. A text that
// isn't JSON comes back wrapped as "<parse: ...>", so a typo in a table row can't pass for the
// reader's own message, and a successful read gives "<ok>". The value that was read is dropped, so
// tests that care about contents use read_text instead.
template <class T>
std::string error_of(const char* text) {
    auto doc = json::parse(text);
    if (!doc) return "<parse: " + doc.error().to_string() + ">";
    auto r = read<T>(doc->root());
    return r ? std::string("<ok>") : r.error();
}

// Holds a bare pointer for the input, so it suits string literals, which live for the whole
// program. Rows built at run time need an owning string instead.
struct Case {
    const char* json;
    std::string expected;  // "<ok>" when it reads
};

// The object form may omit `parentDir` or give it as null, while the array form must supply every
// place: two elements are refused with "invalid length 2", and the same two followed by null are
// read. A required member given as null is a type error, not a missing field.
TEST(ArgumentReaders, CreateVaultRequest) {
    // The row [5,"pw"] has two faults, a number where a string belongs and too few elements. The
    // type error is expected, because elements are read in turn and the shortage is noticed when
    // the reader asks for the third. Extra elements are reported with the full count, 4 in the
    // last array row.
    const Case cases[] = {
        {R"({"displayName":"Home","passphrase":"correct horse"})", "<ok>"},
        {R"({"displayName":"Home","passphrase":"correct horse","parentDir":null})", "<ok>"},
        {R"({"displayName":"Home","passphrase":"p","favourite":true})",
         "unknown field `favourite`, expected one of `displayName`, `passphrase`, `parentDir`"},
        {R"(["Home","pw"])", "invalid length 2, expected struct CreateVaultRequest with 3 elements"},
        {R"(["Home","pw",null])", "<ok>"},
        {R"(["Home","pw",null,1])", "invalid length 4, expected fewer elements in array"},
        {R"([5,"pw"])", "invalid type: integer `5`, expected a string"},
        {R"({"passphrase":"p"})", "missing field `displayName`"},
        {R"({"displayName":null,"passphrase":"p"})", "invalid type: null, expected a string"},
        {R"({"displayName":"a","passphrase":"p","parentDir":true})",
         "invalid type: boolean `true`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct CreateVaultRequest"},
        {R"(3)", "invalid type: integer `3`, expected struct CreateVaultRequest"},
        {R"(null)", "invalid type: null, expected struct CreateVaultRequest"},
    };
    // Streaming the JSON text into the failure message shows which row broke, since the rows share
    // this one source line.
    for (const auto& c : cases) EXPECT_EQ(error_of<CreateVaultRequest>(c.json), c.expected) << c.json;

    // The table above shows that a text is accepted but not where its values go. This checks that
    // both strings reach their own members and that an absent `parentDir` becomes an empty
    // optional.
    auto r = read_text<CreateVaultRequest>(R"({"displayName":"Home","passphrase":"pw"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->displayName, "Home");
    EXPECT_EQ(r->passphrase.view(), "pw");
    EXPECT_FALSE(r->parentDir);
}

// A struct with a single field changes the wording of two messages: the unknown-field text says
// "expected `passphrase`" without "one of", and the length text says "1 element" in the singular.
// Arrays and objects given where a string belongs are named "sequence" and "map", without their
// contents.
TEST(ArgumentReaders, UnlockRequestSingleField) {
    const Case cases[] = {
        {R"({"passphrase":"x","displayName":"y"})", "unknown field `displayName`, expected `passphrase`"},
        {R"([])", "invalid length 0, expected struct UnlockRequest with 1 element"},
        {R"(["x"])", "<ok>"},
        {R"({})", "missing field `passphrase`"},
        {R"({"passphrase":["x"]})", "invalid type: sequence, expected a string"},
        {R"({"passphrase":{}})", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<UnlockRequest>(c.json), c.expected) << c.json;
}

// Covers which error wins when a text has several faults, and the edges of the signed 64-bit and
// boolean readers. In the object form `id` may be left out, but the array form needs a null in its
// place to reach six elements.
TEST(ArgumentReaders, FieldDraftMembersInKeyOrder) {
    // Both opening rows have a wrong `fieldType` and an unknown member. "aaa" sorts before
    // "fieldType", so the unknown field is reported; "zzz" sorts after it, so the type error comes
    // first. For `sortOrder`, a number written with a point or exponent counts as floating point
    // even when whole, so 2.0 and 1e3 are refused. 9223372036854775807 is the largest i64; one
    // more is still an integer, hence "invalid value" and not "invalid type".
    const Case cases[] = {
        // Members are examined in ascending key order, so "aaa" is seen before "fieldType".
        {R"({"fieldType":5,"aaa":1,"label":"l","value":"v","isSensitive":false,"sortOrder":1})",
         "unknown field `aaa`, expected one of `id`, `fieldType`, `label`, `value`, `isSensitive`, "
         "`sortOrder`"},
        {R"({"fieldType":5,"zzz":1,"label":"l","value":"v","isSensitive":false,"sortOrder":1})",
         "invalid type: integer `5`, expected a string"},
        {R"({"fieldType":"text","isSensitive":false,"sortOrder":1})", "missing field `label`"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":2.0})",
         "invalid type: floating point `2.0`, expected i64"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":1e3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":-3})", "<ok>"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":9223372036854775807})",
         "<ok>"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":false,"sortOrder":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":0,"sortOrder":1})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":"true","sortOrder":1})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"fieldType":"t","label":"l","value":"v","isSensitive":null,"sortOrder":1})",
         "invalid type: null, expected a boolean"},
        {R"([null,"t","l","v",true,7])", "<ok>"},
        {R"([null,"t","l","v",true])", "invalid length 5, expected struct FieldDraft with 6 elements"},
        {R"([null,"t","l","v",true,7,8])", "invalid length 7, expected fewer elements in array"},
        // An element that fails is reported before the array's length.
        {R"([null,5])", "invalid type: integer `5`, expected a string"},
    };
    // Booleans are not converted from look-alikes: the rows with 0, "true" and null each expect a
    // type error.
    for (const auto& c : cases) EXPECT_EQ(error_of<records::FieldDraft>(c.json), c.expected) << c.json;
}

// Errors from inside nested values come out with no path: a bad element of `fields` reads just as
// a bad FieldDraft would alone. The fourth row also shows that the array form of FieldDraft is
// accepted inside a list, since reading goes on past it and fails on the number in `tagIds`.
TEST(ArgumentReaders, RecordDraftNestedAndRepeatedKeys) {
    const Case cases[] = {
        {R"({"recordType":"login","title":"t","favourite":false,"fields":{},"tagIds":[]})",
         "invalid type: map, expected a sequence"},
        {R"({"recordType":"login","title":"t","favourite":false,"fields":[],"tagIds":[]})", "<ok>"},
        {R"({"recordType":"login","title":"t","favourite":false,"fields":["x"],"tagIds":[]})",
         "invalid type: string \"x\", expected struct FieldDraft"},
        {R"({"recordType":"login","title":"t","favourite":false,"fields":[[null,"t","l","v",true,1]],"tagIds":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"recordType":"login","title":"t","favourite":false,"fields":[],"tagIds":[],"extra":1})",
         "unknown field `extra`, expected one of `recordType`, `title`, `folderId`, `favourite`, `fields`, "
         "`tagIds`"},
    };
    // These rows use unique keys, so they say nothing about duplicates; the text read below covers
    // those.
    for (const auto& c : cases) EXPECT_EQ(error_of<records::RecordDraft>(c.json), c.expected) << c.json;
    // Repeated keys count once, with their last value, wherever they stand.

    auto r = read_text<records::RecordDraft>(
        R"({"recordType":"login","title":"first","favourite":true,"title":"last",
            "fields":[{"fieldType":"password","label":"Password","value":"s3cret","isSensitive":true,"sortOrder":0}],
            "tagIds":["a","b"]})");
    // Must stop the test on failure, because the lines after it dereference the result.
    ASSERT_TRUE(r);
    // `title` stands twice with `favourite` between the two, so this would give "first" if the
    // earlier value were kept, and the read would fail if duplicates were refused.
    EXPECT_EQ(r->title, "last");
    // Fatal on purpose, since the next two checks index element 0 and would read past the end of
    // an empty list.
    ASSERT_EQ(r->fields.size(), 1u);
    EXPECT_EQ(r->fields[0].value, "s3cret");
    // The nested object has no `id`, which reads as an empty optional and not as an empty string.
    EXPECT_FALSE(r->fields[0].id);
    EXPECT_EQ(r->tagIds, (std::vector<std::string>{"a", "b"}));
}

// `favouritesOnly` and `scope` are required; the other four members may be absent, as in the
// second row, or null, as in the last. The reader takes `scope` as plain text: "ARCHIVED" is
// accepted here, so whether the word names a known scope isn't decided at this step.
TEST(ArgumentReaders, ListFilter) {
    const Case cases[] = {
        {R"({"favouritesOnly":false,"scope":null})", "invalid type: null, expected a string"},
        {R"({"favouritesOnly":false,"scope":"ARCHIVED"})", "<ok>"},
        {R"("active")", "invalid type: string \"active\", expected struct ListFilter"},
        {R"({"scope":"all"})", "missing field `favouritesOnly`"},
        {R"({"favouritesOnly":true})", "missing field `scope`"},
        {R"({"query":null,"recordType":null,"folderId":null,"tagId":null,"favouritesOnly":true,"scope":"all"})",
         "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<search::ListFilter>(c.json), c.expected) << c.json;
}

// Unlike the request readers above, these two option types skip unknown members, even one holding
// a nested object such as `preset`. Skipping is limited to objects: a ninth array element is still
// an error.
TEST(ArgumentReaders, LenientOptionsAndIntegerWidths) {
    // Holds six of the eight members, leaving out `avoidRepeats` and `length` so that each row can
    // supply, omit or spoil them.
    const char* all =
        R"("upper":true,"lower":true,"digits":true,"symbols":false,"excludeAmbiguous":false,"requireEach":true)";
    // The extra text goes straight after the last member, so it must begin with its own comma.
    auto pw = [&](const std::string& more) { return "{" + std::string(all) + more + "}"; };
    // The inputs are owned strings because pw returns a temporary; the pointer in Case would
    // dangle once the row was built. On width, 4294967295 is the largest u32 and is read, while
    // 4294967296 and -1 are integers outside the range and give "invalid value". A floating 20.0
    // or a quoted "20" gives "invalid type".
    const std::pair<std::string, std::string> cases[] = {
        {pw(R"(,"avoidRepeats":false,"length":20,"preset":{"any":[1]})"), "<ok>"},
        {pw(R"(,"length":20)"), "missing field `avoidRepeats`"},
        {pw(R"(,"avoidRepeats":false,"length":-1)"), "invalid value: integer `-1`, expected u32"},
        {pw(R"(,"avoidRepeats":false,"length":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {pw(R"(,"avoidRepeats":false,"length":4294967295)"), "<ok>"},
        {pw(R"(,"avoidRepeats":false,"length":20.0)"), "invalid type: floating point `20.0`, expected u32"},
        {pw(R"(,"avoidRepeats":false,"length":"20")"), "invalid type: string \"20\", expected u32"},
        {"[8,true,true,true,true,true,true,true,9]", "invalid length 9, expected fewer elements in array"},
        {"[8,true]", "invalid length 2, expected struct PasswordOptions with 8 elements"},
    };
    // The pointer from c_str stays valid for the call because the table owns the string.
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(error_of<PasswordOptions>(json.c_str()), expected) << json;

    // The unknown member `x` has a null value here, which is skipped just like one with contents.
    EXPECT_EQ(
        error_of<PassphraseOptions>(
            R"({"wordCount":5,"separator":"-","capitalize":true,"includeNumber":false,"includeSymbol":false,"x":null})"),
        "<ok>");
    // Four of the members used above are absent, yet a single one is named, so the message reports
    // the first gap found and not a list.
    EXPECT_EQ(error_of<PassphraseOptions>(R"({"wordCount":5})"), "missing field `separator`");
}

}  // namespace
}  // namespace qf::contracts
