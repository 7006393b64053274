// SPDX-License-Identifier: MIT
// Mapping lookups: the cached top levels of the bisection answer exactly as the plain bisection.
#include "mapping/mapping.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "index/bisect.hpp"

namespace tovrin::mapping {
namespace {

namespace fs = std::filesystem;

class MappingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tovrin-mapping-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

// Identifiers that share long prefixes, end in NUL bytes or hold bytes above 0x7f, so the cached
// eight-byte keys tie often and every branch of the comparison is taken.
std::string random_identifier(std::mt19937_64& rng) {
    static const char* const pieces[] = {"a", "b", "\0", "\xc3\xa9", "Q1234567", "Q12345678", "z"};
    std::string s;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
        const char* p = pieces[rng() % 7];
        s += *p == '\0' ? std::string(1, '\0') : std::string(p);
    }
    return s;
}

// Random data files, mapping files as built and as damaged (row ids beyond the file, rows
// without the column), probed with every level count: all must agree with no caching.
TEST_F(MappingFiles, GetAnswersAlikeWithAnyNumberOfCachedLevels) {
    std::mt19937_64 rng(4101);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> ids;
        std::string text = "h\nshort\n";
        for (int n = static_cast<int>(rng() % 300); n > 0; --n) {
            ids.push_back(random_identifier(rng));
            text += rng() % 20 == 0 ? "short\n" : "r\t" + ids.back() + "\n";
        }
        auto data = IndexData::open(write("d.tsv", text + "end\t~\n"));
        std::string map_path = (dir_ / "m.map").string();
        try {
            Mapping::build(data, map_path, 1);
            ASSERT_TRUE(false) << "a row without the column must fail the build";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "identifier column out of bounds");
        }
        Mapping::build(data, map_path, 0);
        // Column 0 is "r" nearly everywhere; rewrite the order as a sorted column 1 would have it,
        // then damage some of the entries.
        std::vector<uint64_t> order;
        for (uint64_t r = 0; r < data.len(); ++r) order.push_back(r);
        std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
            auto fa = field(*data.row(a), 1), fb = field(*data.row(b), 1);
            return compare_bytes(fa.value_or(""), fb.value_or("")) < 0;
        });
        if (round % 3 == 1)
            for (auto& r : order)
                if (rng() % 10 == 0) r = data.len() + rng() % 3;
        if (round % 3 == 2) order.resize(order.size() - rng() % (order.size() + 1));
        std::string bytes(8, '\0');
        bytes[0] = 1;
        for (uint64_t r : order) bytes.append(reinterpret_cast<const char*>(&r), 8);
        write("m.map", bytes);
        Mapping plain = Mapping::load(data, map_path, 0);
        std::vector<std::string> probes = ids;
        for (int i = 0; i < 20; ++i) probes.push_back(random_identifier(rng));
        for (unsigned levels : {1u, 2u, 5u, 16u}) {
            Mapping cached = Mapping::load(data, map_path, levels);
            for (const std::string& p : probes) ASSERT_EQ(cached.get(p), plain.get(p)) << levels;
        }
    }
}

TEST_F(MappingFiles, BuildWritesRowIdsInIdentifierOrder) {
    auto data = IndexData::open(write("d.tsv", "h\nx\tb\ny\ta\nz\tb\nw\t\n"));
    std::string path = (dir_ / "m.map").string();
    Mapping::build(data, path, 1);
    std::ifstream in(path, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(content.size(), 40u);
    uint64_t words[5];
    std::memcpy(words, content.data(), 40);
    EXPECT_EQ(std::vector<uint64_t>(words, words + 5), (std::vector<uint64_t>{1, 3, 1, 0, 2}));
    auto m = Mapping::load(data, path);
    EXPECT_EQ(m.get("b"), 0u);
    EXPECT_EQ(m.get(""), 3u);
    EXPECT_FALSE(m.get("c").has_value());
}

}  // namespace
}  // namespace tovrin::mapping
