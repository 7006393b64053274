// SPDX-License-Identifier: MIT
// The q-gram index: exact files, the fast candidate merge against the plain one, and every
// verification path against the plain distance tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "error.hpp"
#include "qgram/files.hpp"
#include "qgram/index.hpp"
#include "qgram/pool.hpp"
#include "qgram/search.hpp"
#include "reference/edit_distance.hpp"
#include "text/utf8.hpp"

namespace tovrin::qgram {
namespace {

namespace fs = std::filesystem;

// Each object makes a unique empty directory with mkdtemp, which fills in the template's trailing
// XXXXXX. The directory is removed with everything in it when the object is destroyed. The tests
// that count entries rely on it starting empty.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qgram-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    // Writes or overwrites `name` in binary mode and returns its full path. The stream is a
    // temporary, so it is flushed and closed before the path comes back, and the file is complete
    // for the code under test.
    std::string file(const std::string& name, const std::string& bytes) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Returns the file's whole contents as bytes; a file that cannot be opened reads as an empty
    // string.
    std::string read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Each value is cut to one char, so 0xFF gives the byte 0xFF and expected file contents can be
// spelled out byte by byte.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The eight bytes of v in the machine's own order, which is the form the 8-byte fields of the
// index files are compared in.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Names "ab" and "abc" (ids 0 and 1) under Ied with q = 3 give the q-grams a, b and ab for the
// first name and abc for the second. The files list them in byte order a, ab, abc, b, each
// followed by 6-byte postings of a 4-byte id and a 2-byte occurrence count.
TEST(QGramBuild, WorkedExampleIsByteExact) {
    TempDir dir;
    std::string data = dir.file("data.tsv", "name\nab\nabc\n");
    QGramIndex::build(data, dir.path(), 3, Distance::Ied, false);
    EXPECT_EQ(dir.read("index.names"), "ababc");
    // There are two 8-byte values per name, and the first of each pair is where its bytes start in
    // index.names: 0 for "ab" and 2 for "abc".
    EXPECT_EQ(dir.read("index.name-offsets"), u64(0) + u64(0) + u64(2) + u64(1));
    auto posting = [](int id) { return bytes({id, 0, 0, 0, 1, 0}); };
    EXPECT_EQ(dir.read("index.qgrams"),
              "a" + posting(0) + "ab" + posting(0) + "abc" + posting(1) + "b" + posting(0));
    // There is one (offset, posting count) pair per q-gram. Each entry takes its own bytes plus 6
    // per posting, so offsets run 0, then 0 + 1 + 6 = 7, 7 + 2 + 6 = 15 and 15 + 3 + 6 = 24.
    EXPECT_EQ(dir.read("index.qgram-offsets"),
              u64(0) + u64(1) + u64(7) + u64(1) + u64(15) + u64(1) + u64(24) + u64(1));
    // A 4-byte q of 3, then a 4-byte distance code of 1, the code distance_code gives for Ied.
    EXPECT_EQ(dir.read("index.config"), bytes({3, 0, 0, 0, 1, 0, 0, 0}));
    // Nothing but the five files and the directory's lock is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 7);
}

// The long name holds 69998 overlapping "aaa", more than a 2-byte count can hold, so its posting
// keeps 65535; "aaaa" holds 2.
TEST(QGramBuild, OccurrencesAreCountedAndCapped) {
    TempDir dir;
    std::string data = dir.file("data.tsv", "h\n" + std::string(70000, 'a') + "\naaaa\n");
    QGramIndex::build(data, dir.path(), 3, Distance::Ied, false);
    // One q-gram "aaa" with postings (0, 65535) and (1, 2).
    EXPECT_EQ(dir.read("index.qgrams"), "aaa" + bytes({0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0}));
}

// A q of 2^32 does not fit the 4-byte q field of index.config, so build throws for both kinds
// before writing anything. The directory still holds only data.tsv, with no lock or index file.
TEST(QGramBuild, QAbove32BitsIsRefusedAndChangesNothing) {
    TempDir dir;
    std::string data = dir.file("data.tsv", "h\nab\n");
    for (Distance kind : {Distance::Ped, Distance::Ied}) {
        try {
            QGramIndex::build(data, dir.path(), 4294967296ULL, kind, false);
            FAIL();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

// The 300 names are distinct, because 7919 and 1000 share no factor, yet they share the q-grams of
// "n", digits and "ab". A build given 7 as its last argument must write the same five files, byte
// for byte, as the build without it.
TEST(QGramBuild, PassesOfAnySizeWriteTheSameFiles) {
    TempDir one, many;
    std::string text = "h\tx\ts\n";
    for (int r = 0; r < 300; ++r) {
        text.append("n").append(std::to_string(r * 7919 % 1000)).append("ab\t\tcd");
        text.append(std::to_string(r)).append("\n");
    }
    std::string data = one.file("data.tsv", text);
    QGramIndex::build(data, one.path(), 2, Distance::Ped, true);
    QGramIndex::build(data, many.path(), 2, Distance::Ped, true, 7);
    for (auto name : {kNamesFile, kNameOffsetsFile, kQGramsFile, kQGramOffsetsFile, kConfigFile})
        EXPECT_EQ(one.read(std::string(name)), many.read(std::string(name))) << name;
}

// Random indexes over a small alphabet: many candidates, repeated q-grams, short names.
struct RandomIndex {
    TempDir dir;
    QGramIndex index;
};

// Draws one to max_len characters evenly from five units, the last a two-byte UTF-8 character, so
// a word's byte length can reach twice its character count.
std::string random_word(std::mt19937_64& rng, size_t max_len) {
    static const char* const kAlphabet[] = {"a", "b", "c", "d", "\xC3\xA9"};
    size_t len = std::uniform_int_distribution<size_t>(1, max_len)(rng);
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kAlphabet[std::uniform_int_distribution<int>(0, 4)(rng)];
    return s;
}

// Each row has a name, an empty second column and a third column, and every third row (r = 0, 3, 6
// and so on) gets ";;;" and another word added to its third column. The index is built with the
// flag set, then loaded over the same data file.
QGramIndex build_random(const TempDir& dir, std::mt19937_64& rng, uint64_t q, Distance kind,
                        int rows) {
    std::string text = "name\tx\tsyn\n";
    for (int r = 0; r < rows; ++r) {
        text += random_word(rng, 9) + "\t\t" + random_word(rng, 6);
        if (r % 3 == 0) text += ";;;" + random_word(rng, 12);
        text += "\n";
    }
    std::string data = dir.file("data.tsv", text);
    QGramIndex::build(data, dir.path(), q, kind, true);
    return QGramIndex::load(data, dir.path());
}

// The query's table as the search makes it; its q-grams are views into `query`.
Multiplicities table_of(const std::string& query, uint64_t q, Distance kind) {
    // Cuts the query in its query form (flag false) and folds repeated q-grams into counts. Since
    // the q-grams view `query`, the table must not outlive that string.
    std::vector<QGram> grams;
    for_each_q_gram(query, q, kind, false, [&](const QGram& g) { grams.push_back(g); });
    return multiplicities(std::move(grams));
}

// Names with "$" in them: under Ped their q-grams meet the padding of other names.
std::string dollar_word(std::mt19937_64& rng) {
    // Draws one to seven units, each of the four with equal chance.
    static const char* const kUnits[] = {"$", "a", "b", "\xC3\xA9"};
    std::string s;
    for (uint64_t len = rng() % 7 + 1; len > 0; --len) s += kUnits[rng() % 4];
    return s;
}

TEST(QGramBuild, FilesHoldEveryQGramOfEveryNameAndLookupFindsIt) {
    std::mt19937_64 rng(11);
    for (Distance kind : {Distance::Ped, Distance::Ied}) {
        for (uint64_t q : {1, 2, 3, 5}) {
            TempDir dir;
            std::string text = "name\n";
            for (int r = 0; r < 150; ++r) text += dollar_word(rng) + "\n";
            const std::string data = dir.file("data.tsv", text);
            QGramIndex::build(data, dir.path(), q, kind, false);
            const QGramIndex index = QGramIndex::load(data, dir.path());

            // The plain build: every q-gram's bytes with its (name id, occurrences), byte order.
            std::map<std::string, std::vector<std::pair<uint32_t, uint16_t>>> want;
            // Counts are taken per name with the flag set, and names are visited in id order, so
            // each q-gram's postings come out in ascending id as the files must hold them.
            // std::map on std::string orders keys by unsigned bytes.
            for (uint32_t id = 0; id < index.name_count(); ++id) {
                std::map<std::string, uint16_t> counts;
                for (auto& g : compute_q_grams(*index.name_bytes(id), q, kind, true)) ++counts[g];
                for (auto& [g, c] : counts) want[g].emplace_back(id, c);
            }
            const std::string qgrams = dir.read("index.qgrams");
            const std::string offsets = dir.read("index.qgram-offsets");
            // Each distinct q-gram has one 16-byte record in index.qgram-offsets: an 8-byte
            // offset, then an 8-byte posting count.
            ASSERT_EQ(offsets.size(), 16 * want.size());
            std::vector<std::string> keys;
            uint64_t expected_offset = 0;
            for (auto& [g, postings] : want) {
                const size_t k = keys.size();
                uint64_t offset, count;
                std::memcpy(&offset, offsets.data() + 16 * k, 8);
                std::memcpy(&count, offsets.data() + 16 * k + 8, 8);
                // Entries are packed with no gap, so each one starts where the last ended, after
                // that entry's bytes and 6 bytes per posting.
                ASSERT_EQ(offset, expected_offset);
                ASSERT_EQ(qgrams.substr(offset, g.size()), g);
                ASSERT_EQ(count, postings.size());
                for (uint64_t p = 0; p < count; ++p) {
                    uint32_t id;
                    uint16_t occ;
                    std::memcpy(&id, qgrams.data() + offset + g.size() + 6 * p, 4);
                    std::memcpy(&occ, qgrams.data() + offset + g.size() + 6 * p + 4, 2);
                    ASSERT_EQ(std::make_pair(id, occ), postings[p]) << g;
                }
                expected_offset += g.size() + 6 * count;
                keys.push_back(g);
            }
            ASSERT_EQ(qgrams.size(), expected_offset);

            // Lookup of the virtual form finds the entry whose bytes are equal, or none.
            for (int k = 0; k < 200; ++k) {
                const std::string probe = dollar_word(rng);
                // Even k probes the flag-set form and odd k the query form, so both shapes of
                // QGram are looked up.
                for_each_q_gram(probe, q, kind, k % 2 == 0, [&](const QGram& g) {
                    const auto at = std::find(keys.begin(), keys.end(), g.str());
                    const auto found = index.lookup_qgram(g);
                    ASSERT_EQ(found.has_value(), at != keys.end()) << g.str();
                    if (found) {
                        // Keys were pushed in the map's byte order, so the index of the equal key
                        // in `keys` is the entry's position in the files.
                        const uint64_t position = static_cast<uint64_t>(at - keys.begin());
                        EXPECT_EQ(found->position, position);
                        EXPECT_EQ(found->count, want[g.str()].size());
                    }
                });
            }
        }
    }
}

TEST(QGramSearch, FastMergeGivesExactlyTheCandidatesAtOrAboveTheThreshold) {
    std::mt19937_64 rng(99);
    for (Distance kind : {Distance::Ped, Distance::Ied}) {
        for (uint64_t q : {1, 2, 3, 4}) {
            TempDir dir;
            // The sub-index holds eight of the 400 names, with ids up to 399, and both indexes
            // face the same queries.
            QGramIndex index = build_random(dir, rng, q, kind, 400);
            QGramIndex view = index.sub_index_by_ids({1, 5, 7, 100, 101, 102, 250, 399});
            int found = 0;
            for (int k = 0; k < 300; ++k) {
                std::string query = random_word(rng, 10);
                auto table = table_of(query, q, kind);
                uint64_t n = 0;
                // n is the query's q-gram total counting repeats, so the thresholds tried run from
                // 1 to that total.
                for (auto& [g, c] : table) n += c;
                for (const QGramIndex* ix : {&index, &view}) {
                    auto all = ix->merge_lists(table);
                    if (ix == &index) found += !all.empty();
                    for (uint64_t threshold = 1; threshold <= n; ++threshold) {
                        Candidates want;
                        // The plain merge's list, cut to counts at or above the threshold and to
                        // ids below this index's name count, is what the fast merge must return,
                        // in the same order.
                        for (auto& c : all)
                            if (c.count >= threshold && c.name_id < ix->name_count())
                                want.push_back(c);
                        ASSERT_EQ(ix->merge_lists_above(table, threshold), want)
                            << query << " " << threshold;
                    }
                }
            }
            // More than half of the 300 queries must have a candidate in the full index, so the
            // comparisons are not mostly between empty lists.
            EXPECT_GT(found, 150);
        }
    }
}

TEST(QGramSearch, MergesOnSeveralThreadsAtOnceGiveThePlainCandidates) {
    std::mt19937_64 rng(21);
    TempDir dir;
    // 3000 names at q = 2 give long posting lists for the concurrent merges below.
    const QGramIndex index = build_random(dir, rng, 2, Distance::Ied, 3000);
    std::vector<std::string> queries;
    for (int k = 0; k < 64; ++k) queries.push_back(random_word(rng, 12));
    std::vector<Candidates> want;
    for (const std::string& query : queries) {
        auto all = index.merge_lists(table_of(query, 2, Distance::Ied));
        // The reference for threshold 2 is made on one thread before any worker starts.
        std::erase_if(all, [](const Candidate& c) { return c.count < 2; });
        want.push_back(all);
    }
    // Threads that merge at the same time share the one kept set of counters or count in their own.
    std::vector<std::vector<Candidates>> got(8);
    std::vector<std::thread> threads;
    // Each thread appends only to its own got[t], and got is sized before the threads start, so
    // the results need no lock. With 20 rounds of 64 queries, result k is checked against query k
    // % 64.
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (const std::string& query : queries)
                    got[t].push_back(index.merge_lists_above(table_of(query, 2, Distance::Ied), 2));
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& results : got)
        for (size_t k = 0; k < results.size(); ++k) ASSERT_EQ(results[k], want[k % queries.size()]);
}

TEST(QGramSearch, UnsortedPostingListsGiveThePlainMergesCandidates) {
    std::mt19937_64 rng(5);
    TempDir dir;
    build_random(dir, rng, 2, Distance::Ied, 200);
    // Reverse every posting list in place: consistent bounds, descending name ids.
    std::string qgrams = dir.read("index.qgrams"), offsets = dir.read("index.qgram-offsets");
    const size_t n = offsets.size() / 16;
    for (size_t k = 0; k < n; ++k) {
        // A posting list is the last 6·count bytes before the next entry's offset, or before the
        // end of the file for the last entry.
        uint64_t count, end = k + 1 < n ? 0 : qgrams.size();
        std::memcpy(&count, offsets.data() + 16 * k + 8, 8);
        if (k + 1 < n) std::memcpy(&end, offsets.data() + 16 * (k + 1), 8);
        // Swaps postings from both ends inward. With count 3 and end E, it swaps the 6 bytes at E
        // − 18 with those at E − 6, and stops when a = b = 1.
        for (uint64_t a = 0, b = count - 1; a < b; ++a, --b)
            std::swap_ranges(qgrams.begin() + static_cast<long>(end - 6 * (count - a)),
                             qgrams.begin() + static_cast<long>(end - 6 * (count - a) + 6),
                             qgrams.begin() + static_cast<long>(end - 6 * (count - b)));
    }
    // The altered file replaces the built one and is loaded without a rebuild, so the merges read
    // descending lists.
    dir.file("index.qgrams", qgrams);
    QGramIndex index = QGramIndex::load(dir.path() + "/data.tsv", dir.path());
    for (int k = 0; k < 200; ++k) {
        const std::string query = random_word(rng, 8);
        auto table = table_of(query, 2, Distance::Ied);
        // The plain merge over the same altered files is the reference here.
        auto all = index.merge_lists(table);
        for (uint64_t threshold = 1; threshold <= 3; ++threshold) {
            Candidates want;
            for (auto& c : all)
                if (c.count >= threshold) want.push_back(c);
            ASSERT_EQ(index.merge_lists_above(table, threshold), want);
        }
    }
}

TEST(QGramSearch, VerificationAgreesWithPlainTables) {
    std::mt19937_64 rng(7);
    for (Distance kind : {Distance::Ped, Distance::Ied}) {
        TempDir dir;
        // Every name is then passed as a candidate, so verification alone, not the q-gram filter,
        // decides each match.
        QGramIndex index = build_random(dir, rng, 2, kind, 300);
        size_t kept = 0;
        for (int k = 0; k < 200; ++k) {
            std::string query = random_word(rng, 8);
            const std::u32string x = utf8::decode(query);
            for (uint64_t delta = 0; delta < 4; ++delta) {
                // One verifier per query and delta serves both the direct loop and the pool's
                // workers.
                Verifier verifier(index, query, delta, 1);
                std::vector<Candidate> candidates;
                std::vector<Match> want;
                for (uint64_t id = 0; id < index.name_count(); ++id) {
                    candidates.push_back({id, 1});
                    const std::u32string y = utf8::decode(*index.name_bytes(id));
                    // Ped takes delta to bound the prefixes it tries, while Ied looks at every
                    // substring; each kept match also carries the full Levenshtein distance.
                    uint64_t d =
                        kind == Distance::Ped ? reference::ped(x, y, delta) : reference::ied(x, y);
                    if (d <= delta) want.push_back({id, d, reference::levenshtein(x, y)});
                }
                std::vector<Match> direct;
                for (auto& c : candidates)
                    if (auto m = verifier.verify_candidate(c)) direct.push_back(*m);
                ASSERT_EQ(direct, want);
                kept += want.size();
                // The pooled run must keep the candidates' order and drop the same ones as the
                // direct loop.
                auto pooled = parallel_filter_map<Match>(
                    std::span<const Candidate>(candidates),
                    [&](const Candidate& c) { return verifier.verify_candidate(c); });
                ASSERT_EQ(pooled, want);
            }
        }
        // More than 1000 kept matches per kind show the lists compared were not mostly empty.
        EXPECT_GT(kept, 1000u);
    }
}

TEST(QGramSearch, DocumentedExamples) {
    TempDir dir;
    std::string data = dir.file("data.tsv", "name\nNewark\nNew York\nYorkshire\n");
    QGramIndex::build(data, dir.path(), 3, Distance::Ped, false);
    QGramIndex ped = QGramIndex::load(data, dir.path());
    // Matches read (id, distance, full edit distance). "new" is a prefix of "Newark" and "New
    // York" at distance 0, and 3 and 5 are the edit distances to "newark" and "new york", so case
    // is not counted here.
    EXPECT_EQ(ped.find_matches("new", std::nullopt), (Matches{{0, 0, 3}, {1, 0, 5}}));
    // Building Ied into the same directory replaces the Ped files before the index is loaded
    // again.
    QGramIndex::build(data, dir.path(), 3, Distance::Ied, false);
    QGramIndex ied = QGramIndex::load(data, dir.path());
    // "York" sits inside "New York" and "Yorkshire" at distance 0. Deleting "new " gives 4 and
    // deleting "shire" gives 5, while "Newark" holds no match.
    EXPECT_EQ(ied.find_matches("York", std::nullopt), (Matches{{1, 0, 4}, {2, 0, 5}}));
    try {
        // A delta of 2 is too large for a 7-character query at q = 3, so no positive count
        // threshold is left and the search throws.
        ied.find_matches("abcdefg", 2);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "threshold for filtering distance computations must be positive, lower delta");
    }
}

TEST(QGramSearch, ThresholdArithmetic) {
    // With 5 and q = 3, default_delta gives 1. The thresholds below fit 5 − 3·δ: 2 for δ = 1, 5
    // for δ = 0, and a throw for δ = 2, where 5 − 6 is not positive.
    EXPECT_EQ(default_delta(5, 3), 1u);
    EXPECT_EQ(count_threshold(5, 3, 1), 2u);
    EXPECT_EQ(count_threshold(5, 3, 0), 5u);
    EXPECT_THROW(count_threshold(5, 3, 2), Error);
    // 2·2^63 is 2^64, which wraps to 0 and would otherwise leave the full 5 as the threshold.
    EXPECT_THROW(count_threshold(5, 2, uint64_t{1} << 63), Error);  // the product wraps 64 bits
    EXPECT_THROW(count_threshold(UINT64_MAX, UINT64_MAX, 2), Error);
}

TEST(QGramSearch, InconsistentFilesPanicInsteadOfReadingOutside) {
    TempDir dir;
    std::string data = dir.file("data.tsv", "name\nabcdef\nabcxyz\n");
    QGramIndex::build(data, dir.path(), 3, Distance::Ied, false);
    // A posting count that runs past the file.
    std::string offsets = dir.read("index.qgram-offsets");
    // 2^61 postings of 6 bytes run far past the few dozen bytes of index.qgrams. Bytes 8 to 15 are
    // the first entry's count field.
    uint64_t huge = uint64_t{1} << 61;
    offsets.replace(8, 8, u64(huge));
    dir.file("index.qgram-offsets", offsets);
    QGramIndex broken = QGramIndex::load(data, dir.path());
    EXPECT_THROW(broken.find_matches("abcdef", 0), Panic);
    // A name offset beyond "index.names", met on the workers.
    QGramIndex::build(data, dir.path(), 3, Distance::Ied, false);
    std::string names = dir.read("index.name-offsets");
    // Bytes 16 to 23 hold the second name's start in index.names. That file holds 12 bytes, so
    // 1000 points past its end.
    names.replace(16, 8, u64(1000));
    dir.file("index.name-offsets", names);
    QGramIndex bad_names = QGramIndex::load(data, dir.path());
    EXPECT_THROW(bad_names.find_matches("abc", 0), Panic);
}

}  // namespace
}  // namespace tovrin::qgram
