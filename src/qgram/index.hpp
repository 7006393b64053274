// SPDX-License-Identifier: MIT
// QGramIndex: the loaded q-gram index, its build, load, search and views.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/index_data.hpp"
#include "index/sub_index.hpp"
#include "qgram/qgrams.hpp"
#include "store/le.hpp"
#include "store/mmap.hpp"
#include "store/page_allocator.hpp"
#include "store/records.hpp"

namespace tovrin::qgram {

// A name id with the number of q-grams it shares with the query.
struct Candidate {
    uint64_t name_id;
    uint64_t count;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Candidates of one search; they may be many, and are given back to the system when freed.
using Candidates = std::vector<Candidate, PageAllocator<Candidate>>;

// A verified name (id = name id) or, after ranking, a row (id = row id).
struct Match {
    uint64_t id;
    uint64_t distance;
    uint64_t edit_distance;
    friend bool operator==(const Match&, const Match&) = default;
};

// Verified names or ranked rows of one search, given back to the system when freed.
using Matches = std::vector<Match, PageAllocator<Match>>;

// A posting list where it lies in "index.qgrams": `count` records of 6 bytes from `at`.
struct PostingList {
    const unsigned char* at = nullptr;
    uint64_t count = 0;
    uint64_t position = 0;  // the q-gram's position in the vocabulary
    uint32_t name_id(uint64_t k) const { return le::u32(at + k * 6); }
    uint16_t occurrences(uint64_t k) const { return le::u16(at + k * 6 + 4); }
};

// Distinct query q-grams (canonical) with how often each occurs in the query.
using Multiplicities = std::vector<std::pair<QGram, uint64_t>>;

class QGramIndex {
public:
    // Writes the five index files of `data_file` into the existing directory `index_dir`. They
    // are written under temporary names and replace the old files only when all five are
    // complete, so a failed build changes nothing. Throws Error (data file, I/O, "synonyms not
    // found in row {}: {}", "too many names, max {} supported", "out of range integral type
    // conversion attempted" for q above 32 bits) or Panic ("q must be greater than 0").
    // Postings are gathered in passes of at most `postings_per_pass` (6 bytes each) unless one
    // q-gram has more.
    static void build(const std::string& data_file, const std::string& index_dir, uint64_t q,
                      Distance distance, bool use_synonyms,
                      uint64_t postings_per_pass = kDefaultPostingsPerPass);
    static constexpr uint64_t kDefaultPostingsPerPass = uint64_t{1} << 27;  // 768 MiB

    // Maps "index.qgrams" and "index.names", copies the two offsets files and reads
    // "index.config". Throws Error for an unreadable file or "invalid distance"; Panic for an
    // "index.config" that is not 8 bytes long.
    static QGramIndex load(const std::string& data_file, const std::string& index_dir);

    // Rows with a name within `delta` of the normalised query, best first: (row id, distance,
    // edit distance). Throws Error "threshold for filtering distance computations must be
    // positive, lower delta"; Panic for index files that do not agree with each other.
    Matches find_matches(std::string_view query, std::optional<uint64_t> delta) const;

    // Every name sharing a q-gram with the query, ascending by name id with its common count,
    // names outside the sub-index left out: the plain gather, sort and fold.
    Candidates merge_lists(const Multiplicities& table) const;

    // The candidates of merge_lists whose count is at least `threshold` (> 0) and whose id is a
    // name id, exactly, by merging only the short lists and probing the long ones.
    Candidates merge_lists_above(const Multiplicities& table, uint64_t threshold) const;

    // The posting list of `q_gram`, absent when it is not in the vocabulary; each step of the
    // bisection costs time in the stored key's length, however long the q-gram's padding. Panics
    // when the offsets put a key or list outside "index.qgrams" or make it end before it begins.
    std::optional<PostingList> lookup_qgram(const QGram& q_gram) const;

    // Name text of `name_id`: absent when the id is not a name; Panic when its offsets are
    // outside "index.names" or run backwards. Not checked for UTF-8.
    std::optional<std::string_view> name_bytes(uint64_t name_id) const;

    // A view restricted to `ids` (Error "invalid ids" when one is not a row).
    QGramIndex sub_index_by_ids(std::vector<uint64_t> ids) const;

    uint64_t len() const { return covered_rows(data, sub_index); }
    uint64_t q_gram_count() const { return qgram_offsets->size(); }
    uint64_t name_count() const { return name_offsets->size(); }

    IndexData data;
    SharedMmap qgrams;
    SharedU64s qgram_offsets;
    SharedU64s qgram_list_lengths;
    SharedMmap names;
    SharedU64s name_offsets;
    SharedU64s name_rows;
    uint64_t q = 0;
    SubIndex sub_index;
    Distance distance = Distance::Ied;

private:
    explicit QGramIndex(IndexData d) : data(std::move(d)) {}
    // Per q-gram: whether its posting list was found strictly ascending (shared by views).
    struct SortedLists;
    std::shared_ptr<SortedLists> sorted_;
    bool is_strictly_ascending(const PostingList& list) const;
    std::string_view key_at(uint64_t position, const unsigned char*& postings,
                            uint64_t& count) const;
};

}  // namespace tovrin::qgram
