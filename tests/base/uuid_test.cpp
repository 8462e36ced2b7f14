/*
 * Checks that generated identifiers are well-formed version 4 UUIDs, and that the parser accepts
 * the usual text forms and refuses others with exact messages. Accepted forms are compared through
 * `to_string`, which gives one canonical lower-case, hyphenated text whatever form was read.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qf {
namespace {

TEST(Uuid, NewV4IsRandomLowerCaseVersion4) {
    std::set<std::string> seen;
    for (int k = 0; k < 64; ++k) {
        const std::string id = uuid::new_v4_string();
        // The size is asserted first because the lines below index into the text. Groups of
        // 8-4-4-4-12 put the version digit at index 14 and the variant digit at 19, where the bits
        // 10xx allow only 8, 9, a or b.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        EXPECT_EQ(uuid::parse(id)->to_string(), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ReadsEveryStandardTextForm) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto id = uuid::parse(form);
        ASSERT_TRUE(id) << form << ": " << id.error();
        EXPECT_EQ(id->to_string(), canonical);
    }
    struct Case {
        const char* text;
        const char* error;
    };
    // Group numbers count from 0 but character positions from 1, so the `z` at index 35 is
    // reported at 36. A trailing hyphen opens an empty sixth group. When groups 0 and 1 both have
    // the wrong length, the first is named.
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f", "invalid length: expected length 32 for simple format, found 16"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` "
         "at 36"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` "
         "followed by [0-9a-fA-F-], found `{` at 1"},
    };
    for (const auto& c : cases) {
        auto r = uuid::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace qf
