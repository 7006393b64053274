// SPDX-License-Identifier: MIT
// UTF-8 validation positions, maps and the writers that replace files only when complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/index_data.hpp"
#include "error.hpp"
#include "store/file_writer.hpp"
#include "store/index_dir.hpp"
#include "store/mmap.hpp"
#include "text/utf8.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // parametrised tests
        dir_ =
            fs::temp_directory_path() / ("tovrin-test-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    fs::path dir_;
};

TEST(DataFileUtf8, ReportsPositionAndLength) {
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
    auto data = IndexData::open(write("d.tsv", "h\nA\tx\n\nB\r\n\n"));
    ASSERT_EQ(data.len(), 3u);
    EXPECT_EQ(*data.row(0), "A\tx");
    EXPECT_EQ(*data.row(1), "");
    EXPECT_EQ(*data.row(2), "B\r");
    EXPECT_FALSE(data.row(3).has_value());
    IndexDataIter it(data);
    EXPECT_EQ(*it.next(), "A\tx");
    it.next();
    it.next();
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next().has_value());
}

TEST_F(TempDir, DataFileInvalidRowInTheMiddleIsReportedRelativeToItsRow) {
    try {
        IndexData::open(write("d.tsv", "h\nfine\nab\xc3\nlater\n"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "found invalid utf8: incomplete utf-8 byte sequence from index 2");
    }
}

TEST(DataFileFields, SplitsAtEveryTab) {
    EXPECT_EQ(field("a\t\tb\t", 0), "a");
    EXPECT_EQ(field("a\t\tb\t", 1), "");
    EXPECT_EQ(field("a\t\tb\t", 2), "b");
    EXPECT_EQ(field("a\t\tb\t", 3), "");
    EXPECT_FALSE(field("a\t\tb\t", 4).has_value());
    EXPECT_EQ(field("", 0), "");
    EXPECT_FALSE(field("", 1).has_value());
}

TEST_F(TempDir, MmapOfEmptyFileAndDirectory) {
    EXPECT_EQ(Mmap::open(write("empty", "")).size(), 0u);
    try {
        Mmap::open(dir_.string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such device (os error 19)");
    }
    EXPECT_EQ(join_index_path("", "index.data"), "index.data");
    EXPECT_EQ(join_index_path("d/", "index.data"), "d/index.data");
    EXPECT_EQ(join_index_path("d", "index.data"), "d/index.data");
}

// Both ways of making the new files: anonymous ones, and named temporaries where the file system
// cannot make anonymous ones.
class Writers : public TempDir, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TempDir::SetUp();
        detail::force_named_temporaries = GetParam();
    }
    void TearDown() override {
        detail::force_named_temporaries = false;
        TempDir::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(AnonymousOrNamed, Writers, ::testing::Bool());

TEST_P(Writers, ReplaceTargetsOnlyOnCommit) {
    std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    write("a", "old a");
    {
        const IndexDir dir = IndexDir::for_build(dir_.string());
        FileWriter wa(dir, "a"), wb(dir, "b");
        std::string big(100000, 'x');
        wa.write(big);
        wb.put_u32(7);
        EXPECT_EQ(read(a), "old a");  // nothing replaced before the commit
        commit_files(dir, {&wa, &wb});
    }
    EXPECT_EQ(read(a), std::string(100000, 'x'));
    EXPECT_EQ(read(b), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(entries(), 3u);  // the lock, no temporaries
}

TEST_P(Writers, AbandonedLeaveOldFilesAndNoTemporaries) {
    std::string a = (dir_ / "a").string();
    write("a", "old a");
    {
        FileWriter w(a);
        w.write("new");
    }
    EXPECT_EQ(read(a), "old a");
    EXPECT_EQ(entries(), 1u);
}

TEST_P(Writers, CommitSweepsTemporariesOfTheDeadOnly) {
    write(".tovrin-00000000000000aa.tmp", "left by a killed build");
    write("notes.txt", "mine");
    const IndexDir dir = IndexDir::for_build(dir_.string());
    FileWriter live(dir, "b");  // another build, still writing
    live.write("b");
    {
        FileWriter w(dir, "a");
        commit_files(dir, {&w});
    }
    EXPECT_FALSE(fs::exists(dir_ / ".tovrin-00000000000000aa.tmp"));
    EXPECT_EQ(read((dir_ / "notes.txt").string()), "mine");
    commit_files(dir, {&live});
    EXPECT_EQ(read((dir_ / "b").string()), "b");
    EXPECT_EQ(entries(), 4u);  // notes.txt, a, b and the lock
}

TEST_F(TempDir, WriterInMissingDirectoryFailsWithTheSystemsDescription) {
    try {
        FileWriter w((dir_ / "missing" / "x").string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

TEST_F(TempDir, WritersKeepTheUmaskedMode) {
    mode_t old = ::umask(022);
    {
        FileWriter w((dir_ / "m").string());
        commit_file(w);
    }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tovrin

namespace tovrin {
namespace {

// The block validator must agree with the scalar one on every input, at every alignment.
TEST(DataFileUtf8, FastPathAgreesWithScalarValidation) {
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
    uint64_t state = 88172645463325252ULL;
    auto rnd = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 300000; ++round) {
        std::string s;
        size_t count = rnd() % (round % 10 == 0 ? 400 : 40);
        for (size_t k = 0; k < count; ++k) s += pieces[rnd() % pieces.size()];
        bool scalar = !utf8::validate(s).has_value();
        std::vector<uint64_t> expected{7};
        for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 1))
            expected.push_back(100 + at + 1);
        for (auto kernel :
             {utf8::ScanKernel::Scalar, utf8::ScanKernel::Avx2, utf8::ScanKernel::Avx512}) {
            if (!utf8::kernel_supported(kernel)) continue;
            std::vector<uint64_t> starts{7};
            ASSERT_EQ(utf8::scan_rows(s, 100, starts, kernel), scalar);
            if (scalar) {
                ASSERT_EQ(starts, expected) << ::testing::PrintToString(s);
            }
        }
    }
}

}  // namespace
}  // namespace tovrin
