// SPDX-License-Identifier: MIT
// The bisections that find a keyword and the run of keywords that begin with it.
#include "index/bisect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin {
namespace {

// Accessor handed to the bisections. It returns the key stored at a position and counts every
// call, so a test can check how many positions a search read. EXPECT_LT flags any read outside the
// keys.
struct Table {
    std::vector<std::string> keys;
    // Mutable because operator() is const and still has to count.
    mutable int calls = 0;
    std::string_view operator()(uint64_t pos) const {
        ++calls;
        EXPECT_LT(pos, keys.size());
        return keys.at(pos);
    }
};

// Keys in byte order. The run of keys that begin with "ab" is ab, abc, abd at positions 1 to 3, so
// its end is 4, where "ac" stands.
const std::vector<std::string> kKeys = {"a", "ab", "abc", "abd", "ac", "b"};

using LB = std::optional<std::pair<uint64_t, bool>>;

TEST(PrefixSearchBisection, FindsExactKeywordAndItsPrefixRun) {
    Table t{kKeys};
    // lower_bound gives the first position whose key is not below the probe, paired with whether
    // that key equals the probe. upper_bound gives the first position past the keys that begin
    // with the probe. "abb" stops at "abc" (2, not equal), and no key begins with it, so its run
    // from 2 ends at 2. "abcd" stops at "abd" (3).
    EXPECT_EQ(lower_bound(0, 6, t, "ab"), (LB{{1, true}}));
    EXPECT_EQ(upper_bound(0, 6, t, "ab"), std::optional<uint64_t>(4));
    EXPECT_EQ(lower_bound(0, 6, t, "abb"), (LB{{2, false}}));
    EXPECT_EQ(upper_bound(2, 6, t, "abb"), std::optional<uint64_t>(2));
    EXPECT_EQ(lower_bound(0, 6, t, "abcd"), (LB{{3, false}}));
}

TEST(PrefixSearchBisection, ProbesOutsideTheKeys) {
    Table t{kKeys};
    // "c" sorts after every key, so the result is empty rather than 6. "b" is the last key, so its
    // run reaches the end of the range and upper_bound gives nullopt.
    EXPECT_EQ(lower_bound(0, 6, t, "c"), LB{});
    EXPECT_EQ(lower_bound(0, 6, t, "0"), (LB{{0, false}}));
    EXPECT_EQ(upper_bound(0, 6, t, "b"), std::nullopt);
}

TEST(PrefixSearchBisection, EmptyProbe) {
    Table t{kKeys};
    EXPECT_EQ(lower_bound(0, 6, t, ""), (LB{{0, false}}));
    // Every key begins with the empty probe, so the run reaches the end of the range.
    EXPECT_EQ(upper_bound(0, 6, t, ""), std::nullopt);
    Table with_empty{{"", "a"}};
    EXPECT_EQ(lower_bound(0, 2, with_empty, ""), (LB{{0, true}}));
}

TEST(PrefixSearchBisection, EqualKeysGiveTheFirstAndNoPositionInsideTheirRun) {
    Table t{{"a", "b", "b", "b", "c"}};
    EXPECT_EQ(lower_bound(0, 5, t, "b"), (LB{{1, true}}));
    EXPECT_EQ(upper_bound(0, 5, t, "b"), std::optional<uint64_t>(4));
}

// A range with equal bounds (3, 3) or a reversed one (4, 2) returns at once without reading any
// key.
TEST(PrefixSearchBisection, EmptyRangeCallsNoAccessor) {
    Table t{kKeys};
    EXPECT_EQ(lower_bound(3, 3, t, "a"), LB{});
    EXPECT_EQ(upper_bound(4, 2, t, "a"), std::nullopt);
    EXPECT_EQ(t.calls, 0);
}

TEST(PrefixSearchBisection, HonoursTheRange) {
    Table t{kKeys};
    EXPECT_EQ(lower_bound(2, 4, t, "a"), (LB{{2, false}}));
    // Both keys in [2, 4) begin with "a", so the run reaches the end of the range and gives
    // nullopt, even though "ac" and "b" lie beyond it.
    EXPECT_EQ(upper_bound(2, 4, t, "a"), std::nullopt);
}

TEST(PrefixSearchBisection, ComparesBytesUnsigned) {
    // Bytes compare as unsigned: 0xc3 is above every ASCII byte.
    Table t{{"z", "\xc3\xa9"}};  // 'é' sorts after every ASCII byte
    EXPECT_EQ(lower_bound(0, 2, t, "\xc3\xa9"), (LB{{1, true}}));
    EXPECT_LT(compare_bytes("z", "\xc3\xa9"), 0);
    EXPECT_LT(compare_bytes("ab", "abc"), 0);
}

TEST(PrefixSearchBisection, ProbesAboutLogNPositions) {
    Table t;
    for (int i = 0; i < 1024; ++i) t.keys.push_back(std::to_string(100000 + i));
    lower_bound(0, t.keys.size(), t, "100500");
    // With 1024 keys a bisection needs 10 halvings. One extra read is allowed.
    EXPECT_LE(t.calls, 11);
}

}  // namespace
}  // namespace tovrin
