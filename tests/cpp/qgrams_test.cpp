// SPDX-License-Identifier: MIT
// Cutting names and queries into q-grams; the distance kind's text forms and codes.
#include "qgram/qgrams.hpp"

#include <gtest/gtest.h>

#include "utils/error.hpp"

namespace tovrin::qgram {
namespace {

using V = std::vector<std::string>;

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
    EXPECT_EQ(distance_code(Distance::Ped), 0u);
    EXPECT_EQ(distance_code(Distance::Ied), 1u);
    EXPECT_EQ(distance_from_code(0), Distance::Ped);
    EXPECT_EQ(distance_from_code(1), Distance::Ied);
    EXPECT_FALSE(distance_from_code(2).has_value());
}

}  // namespace
}  // namespace tovrin::qgram
