// SPDX-License-Identifier: MIT
// The size bounds of loads at their edges: a partial trailing record, the allowance, saturation.
#include "store/load_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "error.hpp"

namespace tovrin::load_checks {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool fits(uint64_t size, uint64_t max_bytes) {
    struct ::stat st{};
    st.st_mode = S_IFREG;
    st.st_size = static_cast<off_t>(size);
    try {
        require_size("index.lengths", st, max_bytes);
        return true;
    } catch (const Error&) {
        return false;
    }
}

TEST(LoadChecks, APartialTrailingRecordFitsAndOneMoreByteDoesNot) {
    // 2^20 names with a word each: 2^20 ids in index.data, and an empty data file.
    const uint64_t names = uint64_t{1} << 20;
    const uint64_t max = max_prefix_names(4 * names, 0);
    EXPECT_TRUE(fits(4 * (names + 1) + 3, max));
    EXPECT_FALSE(fits(4 * (names + 1) + 4, max));
    EXPECT_TRUE(fits(8 + 8 * (names + 1) + 7, max_mapping(names)));
    EXPECT_FALSE(fits(8 + 8 * (names + 1) + 8, max_mapping(names)));
}

TEST(LoadChecks, SmallFilesAreAllowedWhateverTheOthersHold) {
    for (uint64_t max : {max_prefix_offsets(0), max_prefix_names(0, 0), max_qgram_offsets(0),
                         max_name_offsets(0), max_mapping(0)}) {
        EXPECT_TRUE(fits(kAllowance, max));
        EXPECT_FALSE(fits(kAllowance + 1, max));
    }
}

TEST(LoadChecks, BoundsSaturateInsteadOfWrapping) {
    EXPECT_EQ(max_prefix_offsets(kMax / 8), kMax);
    EXPECT_EQ(max_prefix_names(kMax, kMax), kMax);
    EXPECT_EQ(max_qgram_offsets(kMax), kMax);
    EXPECT_EQ(max_name_offsets(kMax / 16 + 1), kMax);
    EXPECT_EQ(max_mapping(kMax), kMax);
}

}  // namespace
}  // namespace tovrin::load_checks
