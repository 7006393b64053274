// SPDX-License-Identifier: MIT
// The edit distances: the documented examples and agreement with the plain table.
#include "qgram/distance.hpp"

#include <gtest/gtest.h>

#include <random>

#include "reference/edit_distance.hpp"
#include "text/utf8.hpp"

namespace tovrin::qgram {
namespace {

// Passed as the bound to mean no bound at all.
constexpr uint64_t kNoBound = UINT64_MAX;

TEST(EditDistance, DocumentedExamples) {
    struct Case {
        const char* x;
        const char* y;
        uint64_t delta;
        uint64_t want;
    };
    // ped compares x with the closest prefix of y. "abc" is a prefix of "abcdef", so the result is
    // 0, and "flaw" needs only to drop 'f' to match "law". With a bound of 0, the true value 1 for
    // "abcd"/"zabcd" comes back as 2, a value above the bound.
    for (auto c : std::vector<Case>{{"", "abc", kNoBound, 0},
                                    {"abc", "", kNoBound, 3},
                                    {"", "", kNoBound, 0},
                                    {"abc", "abcdef", kNoBound, 0},
                                    {"abd", "abcdef", kNoBound, 1},
                                    {"ab", "ba", kNoBound, 1},
                                    {"abcd", "zabcd", kNoBound, 1},
                                    {"abcd", "zabcd", 1, 1},
                                    {"abcd", "zabcd", 0, 2},
                                    {"Abc", "abc", kNoBound, 1},
                                    {"flaw", "lawn", kNoBound, 1}})
        EXPECT_EQ(ped(c.x, c.y, c.delta), c.want) << c.x << " / " << c.y << " / " << c.delta;
    struct IedCase {
        const char* x;
        const char* y;
        uint64_t want;
    };
    // ied compares x with the closest substring of y. "abc" against "xxabyy" matches "ab" with one
    // edit, giving 1. An empty y costs every character of x.
    for (auto c : std::vector<IedCase>{{"", "abc", 0},
                                       {"abc", "", 3},
                                       {"bcd", "abcdef", 0},
                                       {"bxd", "abcdef", 1},
                                       {"abc", "xxabyy", 1},
                                       {"Abc", "abc", 1},
                                       {"flaw", "lawn", 1},
                                       {"abcd", "zabcd", 0}})
        EXPECT_EQ(ied(c.x, c.y), c.want) << c.x << " / " << c.y;
    // levenshtein compares the whole strings, so "flaw"/"lawn" costs 2 where ped gives 1.
    EXPECT_EQ(levenshtein("flaw", "lawn"), 2u);
    EXPECT_EQ(levenshtein("abcd", "zabcd"), 1u);
    EXPECT_EQ(levenshtein("", "abc"), 3u);
}

TEST(EditDistance, CountsCharactersNotBytes) {
    // Distances count characters. Two four-byte characters that differ only in their last byte
    // cost one substitution. "été" against "ete" costs 2, not the 4 differing bytes.
    EXPECT_EQ(ped("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81x", 0), 1u);  // one char replaced
    EXPECT_EQ(levenshtein("\xC3\xA9t\xC3\xA9", "ete"), 2u);
    EXPECT_EQ(ied("\xE2\x82\xAC",
                  "a\xE2\x82\xAC"
                  "b"),
              0u);
}

// Random strings over a tiny alphabet (ASCII, two-byte, three-byte and four-byte characters)
// so that matches are frequent and every mask path is used.
std::string random_text(std::mt19937_64& rng, size_t max_len) {
    // Characters of one to four bytes, so byte and character positions seldom line up.
    static const char* const kAlphabet[] = {
        "a", "b", "c", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kAlphabet[std::uniform_int_distribution<int>(0, 5)(rng)];
    return s;
}

// Decodes both strings to code points and checks the three distances against the plain-table
// reference. It then checks prefix_then_levenshtein, which must keep the pair exactly when ped is
// within delta, and must then report ped in d and levenshtein in e.
void expect_agrees(const std::string& x, const std::string& y, uint64_t delta) {
    const std::u32string xc = utf8::decode(x), yc = utf8::decode(y);
    const uint64_t want_ped = reference::ped(xc, yc, delta);
    const uint64_t want_ied = reference::ied(xc, yc);
    const uint64_t want_lev = reference::levenshtein(xc, yc);
    ASSERT_EQ(ped(x, y, delta), want_ped) << x << " / " << y << " / " << delta;
    ASSERT_EQ(ied(x, y), want_ied) << x << " / " << y;
    ASSERT_EQ(levenshtein(x, y), want_lev) << x << " / " << y;
    Pattern p(x);
    uint64_t d = 0, e = 0;
    bool kept = p.prefix_then_levenshtein(y, delta, d, e);
    ASSERT_EQ(kept, want_ped <= delta) << x << " / " << y << " / " << delta;
    if (kept) {
        ASSERT_EQ(d, want_ped);
        ASSERT_EQ(e, want_lev);
    }
}

TEST(EditDistance, AgreesWithPlainTableOnShortPairs) {
    std::mt19937_64 rng(12345);
    for (int k = 0; k < 1'000'000; ++k) {
        std::string x = random_text(rng, 8), y = random_text(rng, 12);
        // One pair in seven is unbounded. The others get bounds 0 to 4.
        uint64_t delta = k % 7 == 0 ? kNoBound : static_cast<uint64_t>(k % 5);
        expect_agrees(x, y, delta);
    }
}

TEST(EditDistance, AgreesWithPlainTableAcrossBlocks) {
    std::mt19937_64 rng(777);
    for (int k = 0; k < 3000; ++k) {
        // Strings up to 200 and 260 characters, with bounds up to 39, reach the paths that span
        // several blocks.
        std::string x = random_text(rng, 200), y = random_text(rng, 260);
        uint64_t delta = k % 3 == 0 ? kNoBound : static_cast<uint64_t>(k % 40);
        expect_agrees(x, y, delta);
    }
}

TEST(EditDistance, BoundSaturates) {
    // A bound one below the maximum gives the same answer as no bound, so the largest bound is
    // handled without wrapping.
    EXPECT_EQ(ped("abc", "xabc", kNoBound), ped("abc", "xabc", kNoBound - 1));
    EXPECT_EQ(ped("abc", "xabc", kNoBound), 1u);
}

}  // namespace
}  // namespace tovrin::qgram
