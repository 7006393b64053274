// SPDX-License-Identifier: MIT
// The four files of a prefix index and the one bounds-checked reader of its keyword table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/index_names.hpp"
#include "store/le.hpp"

namespace tovrin::prefix {

// Per name id, the row id (u32).
inline constexpr std::string_view kIdToIndexFile = index_names::kPrefixIdToIndex;
// Per name id, its word count (u32).
inline constexpr std::string_view kLengthsFile = index_names::kPrefixLengths;
// Per keyword, its word's bytes then its name ids (u32), back to back.
inline constexpr std::string_view kDataFile = index_names::kPrefixData;
// Per keyword, (offset of its entry in index.data, number of name ids), both u64.
inline constexpr std::string_view kOffsetsFile = index_names::kPrefixOffsets;

inline constexpr size_t kNameRecord = 4;

// The name ids of one keyword, read in place: `count` little-endian u32 from `bytes`.
struct IdList {
    const char* bytes = nullptr;
    uint64_t count = 0;
    uint32_t operator[](uint64_t i) const { return le::u32(bytes + 4 * i); }
};

// The keyword table as the search reads it: keyword j's entry ends where keyword j + 1's begins
// (the end of index.data for the last), its id list is the last 4·n(j) bytes of the entry and its
// word the bytes before. Files that do not belong together are not trusted: an entry that would
// lie outside index.data, or whose id list would begin before its word, throws Panic.
class KeywordTable {
public:
    KeywordTable(std::string_view data, std::span<const uint64_t> offsets,
                 std::span<const uint64_t> list_lengths)
        : data_(data), offsets_(offsets), list_lengths_(list_lengths) {}

    uint64_t size() const { return offsets_.size(); }

    std::string_view word(uint64_t j) const {
        Entry e = entry(j);
        return data_.substr(e.word_begin, e.ids_begin - e.word_begin);
    }

    IdList ids(uint64_t j) const {
        Entry e = entry(j);
        return {data_.data() + e.ids_begin, e.count};
    }

private:
    struct Entry {
        uint64_t word_begin, ids_begin, count;
    };

    Entry entry(uint64_t j) const {
        if (j >= offsets_.size() || j >= list_lengths_.size())
            panic("index.offsets: no record for keyword " + std::to_string(j));
        uint64_t begin = offsets_[j];
        uint64_t end = j + 1 < offsets_.size() ? offsets_[j + 1] : data_.size();
        uint64_t n = list_lengths_[j];
        if (end > data_.size() || n > end / 4 || begin > end - 4 * n)
            panic("index.data: keyword " + std::to_string(j) +
                  " does not fit the file (index files that do not belong together?)");
        return {begin, end - 4 * n, n};
    }

    std::string_view data_;
    std::span<const uint64_t> offsets_;
    std::span<const uint64_t> list_lengths_;
};

}  // namespace tovrin::prefix
