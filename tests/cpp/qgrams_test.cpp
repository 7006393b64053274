// SPDX-License-Identifier: MIT
// Cutting names and queries into q-grams; the distance kind's text forms and codes.
#include "qgram/qgrams.hpp"

#include <gtest/gtest.h>

#include <random>

#include "error.hpp"
#include "index/bisect.hpp"

namespace tovrin::qgram {
namespace {

using V = std::vector<std::string>;

// Ped puts q − 1 "$" before the name and none after, giving one q-gram per character. Ied pads
// nothing, and a name shorter than q gives the whole name, or with the flag set every substring,
// shorter ones first. Repeats such as the two "aaa" are kept.
TEST(QGrams, WorkedExamples) {
    struct Case {
        Distance kind;
        const char* name;
        uint64_t q;
        bool flag;
        V want;
    };
    const Distance P = Distance::Ped, I = Distance::Ied;
    for (const Case& c : std::vector<Case>{
             {P, "ab", 3, false, {"$$a", "$ab"}},
             {P, "ab", 3, true, {"$$a", "$ab"}},
             {P, "abc", 3, true, {"$$a", "$ab", "abc"}},
             {P, "abcd", 3, false, {"$$a", "$ab", "abc", "bcd"}},
             {I, "abcd", 3, true, {"abc", "bcd"}},
             {I, "abcd", 3, false, {"abc", "bcd"}},
             {I, "abc", 3, true, {"abc"}},
             {I, "ab", 3, true, {"a", "b", "ab"}},
             {I, "ab", 3, false, {"ab"}},
             {I, "aaaa", 3, true, {"aaa", "aaa"}},
             {I, "a", 5, true, {"a"}},
             {I, "a", 5, false, {"a"}},
             {I, "abc", 4, true, {"a", "b", "c", "ab", "bc", "abc"}},
             {P, "abc", 1, false, {"a", "b", "c"}},
             {I, "abc", 1, true, {"a", "b", "c"}},
             {P, "$a", 3, false, {"$$$", "$$a"}},
             {P, "a", 3, false, {"$$a"}},
             {P, "ab", 5, false, {"$$$$a", "$$$ab"}},
             // Characters, not bytes.
             {I, "\xC3\xA9t\xC3\xA9", 2, false, {"\xC3\xA9t", "t\xC3\xA9"}},
             {P, "\xF0\x9F\x98\x80", 2, false, {"$\xF0\x9F\x98\x80"}},
             {I, "\xC3\xA9t", 3, true, {"\xC3\xA9", "t", "\xC3\xA9t"}},
         })
        EXPECT_EQ(compute_q_grams(c.name, c.q, c.kind, c.flag), c.want) << c.name << " q=" << c.q;
}

// Names over "$", bytes on either side of it and a two-byte character: padding meets "$" inside
// names.
std::string random_name(std::mt19937_64& rng) {
    // Two of the six units are "$", so a third of the draws land on it; "!" sorts below "$" and
    // "a" above it.
    static const char* const kUnits[] = {"$", "$", "!", "a", "b", "\xC3\xA9"};
    std::string s;
    for (uint64_t len = rng() % 6 + 1; len > 0; --len) s += kUnits[rng() % 6];
    return s;
}

// Only the sign of a comparison is checked, so results of any size become −1, 0 or 1.
int sign(int c) { return (c > 0) - (c < 0); }

TEST(QGrams, VirtualFormsAgreeWithTheirBytes) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 300; ++round) {
        const uint64_t q = rng() % 5 + 1;
        const Distance kind = rng() % 2 ? Distance::Ped : Distance::Ied;
        const bool flag = rng() % 2;
        std::vector<std::string> names;
        for (int k = 0; k < 4; ++k) names.push_back(random_name(rng));
        std::vector<QGram> grams;
        std::vector<std::string> bytes;
        for (const std::string& name : names) {
            V cut;
            for_each_q_gram(name, q, kind, flag, [&](const QGram& g) {
                // A QGram keeps its run of leading "$" as a count, as the large-q test shows, so
                // its text never starts with "$".
                EXPECT_TRUE(g.text.empty() || g.text[0] != '$') << name;
                grams.push_back(g);
                cut.push_back(g.str());
            });
            // The callback form must cut the same q-grams, in the same order, as compute_q_grams.
            ASSERT_EQ(cut, compute_q_grams(name, q, kind, flag)) << name << " q=" << q;
            bytes.insert(bytes.end(), cut.begin(), cut.end());
        }
        // Every pair of q-grams, including pairs from different names, must compare, test equal
        // and hash as their plain bytes do.
        for (size_t i = 0; i < grams.size(); ++i) {
            for (size_t j = 0; j < grams.size(); ++j) {
                const int want = sign(compare_bytes(bytes[i], bytes[j]));
                ASSERT_EQ(sign(compare_q_grams(grams[i], grams[j])), want)
                    << bytes[i] << " " << bytes[j];
                ASSERT_EQ(sign(compare_key(bytes[i], grams[j])), want)
                    << bytes[i] << " " << bytes[j];
                ASSERT_EQ(grams[i] == grams[j], want == 0);
                if (want == 0) {
                    ASSERT_EQ(hash_q_gram(grams[i]), hash_q_gram(grams[j]));
                }
            }
        }
    }
}

TEST(QGrams, LargeQIsCountedNotLaidOut) {
    // At q = 2^31, each q-gram laid out would take about 2 GiB. "$ab" gives q − 1 padding plus its
    // own "$" as {q, ""}, then {q − 1, "a"} and {q − 2, "ab"}.
    const uint64_t q = uint64_t{1} << 31;
    std::vector<QGram> grams;
    for_each_q_gram("$ab", q, Distance::Ped, false, [&](const QGram& g) { grams.push_back(g); });
    EXPECT_EQ(grams, (std::vector<QGram>{{q, ""}, {q - 1, "a"}, {q - 2, "ab"}}));
    // Keys shorter than the padding are ordered by their first byte other than "$", or first.
    EXPECT_LT(compare_key("$$$", grams[0]), 0);
    EXPECT_GT(compare_key("$$b", grams[1]), 0);
    EXPECT_LT(compare_key("$$#", grams[1]), 0);
    EXPECT_LT(compare_q_grams(grams[0], grams[1]), 0);  // "$" < "a" at position q - 1
    EXPECT_GT(compare_q_grams(grams[2], grams[1]), 0);  // "a" > "$" at position q - 2
}

// Under either kind, an empty name and q = 0 both throw Panic, not Error, with the messages below.
TEST(QGrams, FailedChecks) {
    for (Distance kind : {Distance::Ped, Distance::Ied}) {
        try {
            compute_q_grams("", 3, kind, true);
            FAIL();
        } catch (const Panic& e) {
            EXPECT_STREQ(e.what(), "name must not be empty");
        }
        try {
            compute_q_grams("abc", 0, kind, true);
            FAIL();
        } catch (const Panic& e) {
            EXPECT_STREQ(e.what(), "q must be greater than 0");
        }
    }
}

TEST(QGrams, DistanceTextForms) {
    EXPECT_EQ(distance_from_arg("ped"), Distance::Ped);
    EXPECT_EQ(distance_from_arg("PED"), Distance::Ped);
    EXPECT_EQ(distance_from_arg("ied"), Distance::Ied);
    EXPECT_EQ(distance_from_arg("IED"), Distance::Ied);
    // Only the all-lowercase and all-uppercase spellings are accepted. Mixed case, surrounding
    // spaces, an empty string and extra letters all throw Error.
    for (const char* bad : {"Ped", "pEd", " ped", "ped ", "", "peds", "iED"}) {
        try {
            distance_from_arg(bad);
            FAIL() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid distance type");
        }
    }
    EXPECT_EQ(distance_name(Distance::Ped), "ped");
    EXPECT_EQ(distance_name(Distance::Ied), "ied");
    // These codes are what index.config stores after q.
    EXPECT_EQ(distance_code(Distance::Ped), 0u);
    EXPECT_EQ(distance_code(Distance::Ied), 1u);
    EXPECT_EQ(distance_from_code(0), Distance::Ped);
    EXPECT_EQ(distance_from_code(1), Distance::Ied);
    EXPECT_FALSE(distance_from_code(2).has_value());
}

}  // namespace
}  // namespace tovrin::qgram
