/*
 * Checks that key comparison notices one flipped bit at either end of the 32 bytes, and that a
 * moved-from key compares equal to an all-zero one.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(Key32, CtEqComparesEveryPosition) {
    const Key32 base = Key32::random();
    EXPECT_TRUE(base.ct_eq(base.clone()));
    for (std::size_t pos : {std::size_t{0}, std::size_t{31}}) {
        Key32 other = base.clone();
        other.data()[pos] ^= 0x01;
        EXPECT_FALSE(base.ct_eq(other)) << "differs at " << pos;
    }
}

TEST(Key32, MoveLeavesTheSourceZeroed) {
    Key32 a = Key32::random();
    // Taken before the move, since afterwards a no longer holds the value that b is compared with.
    const Key32 copy = a.clone();
    Key32 b = std::move(a);
    EXPECT_TRUE(b.ct_eq(copy));
    EXPECT_TRUE(a.ct_eq(Key32{}));  // NOLINT(bugprone-use-after-move): the moved-from key is wiped
}

}  // namespace
}  // namespace qf
