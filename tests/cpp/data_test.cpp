// SPDX-License-Identifier: MIT
// Data files: UTF-8 validation positions, rows found in place, fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/index_data.hpp"
#include "error.hpp"
#include "temp_dir.hpp"
#include "text/utf8.hpp"

namespace tovrin {
namespace {

// validate returns an error only for invalid input. Its message gives the index where the bad
// sequence starts and how many of its bytes were accepted. "\xe0\xa0(" takes two bytes before '('
// breaks the sequence, hence 2 bytes from index 0. Input that ends inside a sequence is reported
// as incomplete.
TEST(DataFileUtf8, ReportsPositionAndLength) {
    // value() needs an error to be present, and every input below has one.
    auto msg = [](std::string s) { return utf8::validate(s).value().message(); };
    EXPECT_EQ(msg("abc\xff"), "invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(msg("ab\xc3"), "incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(msg("ab\xc3("), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(msg("\xe0\xa0("), "invalid utf-8 sequence of 2 bytes from index 0");
    EXPECT_EQ(msg("\xe0\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(msg("0123456789\xf0\x9f\x98"), "incomplete utf-8 byte sequence from index 10");
    EXPECT_FALSE(utf8::validate("plain ascii and \xc3\xa9 \xf0\x9f\x98\x80").has_value());
}

TEST_F(TempDir, DataFileRowsAreFoundInPlace) {
    // The first line is a header and is not a row. Rows split only at '\n', so "B\r" keeps its
    // '\r'. The blank line in the middle is a row, but the final blank line is not, which gives
    // three rows.
    auto data = IndexData::open(write("d.tsv", "h\nA\tx\n\nB\r\n\n"));
    ASSERT_EQ(data.len(), 3u);
    EXPECT_EQ(*data.row(0), "A\tx");
    EXPECT_EQ(*data.row(1), "");
    EXPECT_EQ(*data.row(2), "B\r");
    // A position past the last row gives nullopt instead of failing.
    EXPECT_FALSE(data.row(3).has_value());
    IndexDataIter it(data);
    EXPECT_EQ(*it.next(), "A\tx");
    it.next();
    it.next();
    // Past the end, the iterator keeps returning nullopt on every further call.
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next().has_value());
}

TEST_F(TempDir, DataFileInvalidRowInTheMiddleIsReportedRelativeToItsRow) {
    try {
        // The bad row "ab\xc3" comes after the header and "fine", but the index in the message is
        // 2, counted from the start of that row.
        IndexData::open(write("d.tsv", "h\nfine\nab\xc3\nlater\n"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "found invalid utf8: incomplete utf-8 byte sequence from index 2");
    }
}

TEST(DataFileFields, SplitsAtEveryTab) {
    // Each tab ends a field and adjacent tabs are not merged. "a\t\tb\t" has four fields,
    // including an empty one in the middle and an empty one at the end. The fifth field is absent.
    EXPECT_EQ(field("a\t\tb\t", 0), "a");
    EXPECT_EQ(field("a\t\tb\t", 1), "");
    EXPECT_EQ(field("a\t\tb\t", 2), "b");
    EXPECT_EQ(field("a\t\tb\t", 3), "");
    EXPECT_FALSE(field("a\t\tb\t", 4).has_value());
    // An empty row still has one field, which is empty.
    EXPECT_EQ(field("", 0), "");
    EXPECT_FALSE(field("", 1).has_value());
}

}  // namespace
}  // namespace tovrin

namespace tovrin {
namespace {

// The block validator must agree with the scalar one on every input, at every alignment.
TEST(DataFileUtf8, FastPathAgreesWithScalarValidation) {
    // Pieces that are valid UTF-8 and pieces that are not, mixed with ASCII runs and newlines.
    // Random concatenations then place errors and row breaks at every offset within a block.
    const std::vector<std::string> pieces = {"a",
                                             "bcdefgh",
                                             "\n",
                                             "\t",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\xc3",
                                             "\xe2\x82",
                                             "\xf0\x9f",
                                             "\xff",
                                             "\x80",
                                             "\xbf",
                                             "\xed\xa0\x80",
                                             "\xed\x9f\xbf",
                                             "\xc0\xaf",
                                             "\xc1\xbf",
                                             "\xe0\x80\x80",
                                             "\xe0\xa0\x80",
                                             "\xf0\x80\x80\x80",
                                             "\xf0\x90\x80\x80",
                                             "\xf4\x8f\xbf\xbf",
                                             "\xf4\x90\x80\x80",
                                             "\xf5\x80\x80\x80",
                                             "\xef\xbf\xbf",
                                             "0123456789abcdef"};
    // Fixed-seed xorshift generator, so every run tests the same strings.
    uint64_t state = 88172645463325252ULL;
    auto rnd = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 300000; ++round) {
        std::string s;
        // Every tenth round takes up to 399 pieces instead of up to 39, so some strings span many
        // blocks.
        size_t count = rnd() % (round % 10 == 0 ? 400 : 40);
        for (size_t k = 0; k < count; ++k) s += pieces[rnd() % pieces.size()];
        // The scalar validator decides what every kernel must answer.
        bool scalar = !utf8::validate(s).has_value();
        // starts begins with 7 to check that scan_rows appends and keeps what is there. Each
        // newline at offset at adds the next row's start, shifted by the base 100. For "a\nb" the
        // newline is at 1, which adds 102.
        std::vector<uint64_t> expected{7};
        for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 1))
            expected.push_back(100 + at + 1);
        for (auto kernel :
             {utf8::ScanKernel::Scalar, utf8::ScanKernel::Avx2, utf8::ScanKernel::Avx512}) {
            // Kernels that this machine cannot run are skipped.
            if (!utf8::kernel_supported(kernel)) continue;
            std::vector<uint64_t> starts{7};
            ASSERT_EQ(utf8::scan_rows(s, 100, starts, kernel), scalar);
            // Row starts are compared only for valid input.
            if (scalar) {
                ASSERT_EQ(starts, expected) << ::testing::PrintToString(s);
            }
        }
    }
}

}  // namespace
}  // namespace tovrin
