// SPDX-License-Identifier: MIT
// Prefix index internals that Python cannot reach: the score arithmetic and the name limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "error.hpp"
#include "prefix/build.hpp"
#include "prefix/search.hpp"

namespace stdfs = std::filesystem;
using namespace tovrin;

namespace {

// The process id in the name keeps concurrent runs apart, and any leftover directory is cleared
// first.
stdfs::path temp_dir(const std::string& name) {
    stdfs::path dir =
        stdfs::temp_directory_path() / ("tovrin_prefix_" + name + "_" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

void write_file(const stdfs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// The results fit 0.75·a + b − 0.5·c − 0.25·d over the four arguments. For example, (0, 1, 1, 1)
// gives 1 − 0.5 − 0.25 = 0.25, and (1, 1, 0, 0) gives 0.75 + 1 = 1.75.
TEST(PrefixScore, WorkedScoresComeOutExactly) {
    EXPECT_EQ(prefix::occurrence_score(0, 1, 0, 0), 1.0f);
    EXPECT_EQ(prefix::occurrence_score(1, 0, 0, 0), 0.75f);
    EXPECT_EQ(prefix::occurrence_score(1, 0, 0, 1), 0.5f);
    EXPECT_EQ(prefix::occurrence_score(0, 1, 1, 1), 0.25f);
    EXPECT_EQ(prefix::occurrence_score(0, 1, 1, 0), 0.5f);
    EXPECT_EQ(prefix::occurrence_score(0, 2, 0, 0), 2.0f);
    EXPECT_EQ(prefix::occurrence_score(1, 1, 0, 0), 1.75f);
}

TEST(PrefixScore, RoundsEveryStepToSinglePrecision) {
    // 0.75 * 16777215 is not a float; the product is rounded before E is added.
    const uint32_t p = 16777215;
    // 16777215 × 0.75 = 12582911.25, which a float cannot hold, so it rounds to 12582911. Adding 1
    // then gives 12582912.
    float step = static_cast<float>(p) * 0.75f;
    step = step + 1.0f;
    EXPECT_EQ(prefix::occurrence_score(p, 1, 0, 0), step);
    // U converts from 64 bits with rounding.
    const uint64_t u = (uint64_t{1} << 40) + 1;
    // 2^40 + 1 needs more bits than a float has and rounds to 2^40 before the product is formed.
    EXPECT_EQ(prefix::occurrence_score(0, 0, u, 0), static_cast<float>(u) * -0.5f);
}

TEST(PrefixBuild, NameLimitFailsAndKeepsEarlierIndex) {
    stdfs::path dir = temp_dir("limit");
    write_file(dir / "data.tsv", "h\na\nb\nc\n");
    // A first build with three names, whose index.lengths is kept to compare against later.
    prefix::build((dir / "data.tsv").string(), dir.string(), false);
    std::ifstream before(dir / "index.lengths", std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(before)), {});
    write_file(dir / "data.tsv", "h\na\nb\nc\nd\n");
    try {
        // Four names against a limit of 3 must fail. The message still names the fixed maximum,
        // not the limit passed here.
        prefix::build_with_name_limit((dir / "data.tsv").string(), dir.string(), false, 3);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "too many names, max 4294967295 supported");
    }
    std::ifstream after(dir / "index.lengths", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), old);
    size_t files = 0;
    for ([[maybe_unused]] auto& e : stdfs::directory_iterator(dir)) ++files;
    // The failed build left the earlier index files as they were and no extra files behind.
    EXPECT_EQ(files, 6u);  // the data file, the four index files and the lock, no temporaries
    stdfs::remove_all(dir);
}
