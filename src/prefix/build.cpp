// SPDX-License-Identifier: MIT
// The prefix index build: words interned to dense ids, counted, then one flat postings array.
#include "prefix/build.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "data/index_data.hpp"
#include "error.hpp"
#include "index/bisect.hpp"
#include "index/synonyms.hpp"
#include "store/file_writer.hpp"
#include "store/index_dir.hpp"
#include "store/le.hpp"
#include "store/mmap.hpp"
#include "text/normalize.hpp"
#include "text/text.hpp"

namespace tovrin::prefix {

namespace {

uint64_t hash_bytes(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ le::u64(p + i)) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * 0x94d049bb133111ebull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

// Distinct words in first-seen order: their bytes back to back in one arena, found again through
// an open-addressing table of (hash tag, id + 1).
class Vocabulary {
public:
    Vocabulary() : begin_{0}, slots_(1 << 16, 0) {}

    uint32_t intern(std::string_view word) {
        const uint64_t h = hash_bytes(word);
        const uint64_t tag = h >> 32;
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            uint64_t slot = slots_[i];
            if (slot == 0) break;
            if ((slot >> 32) == tag) {
                uint32_t id = static_cast<uint32_t>(slot) - 1;
                if (this->word(id) == word) return id;
            }
        }
        TOVRIN_CHECK(size() < 0xFFFFFFFEu, "too many distinct words for one prefix index");
        const uint32_t id = static_cast<uint32_t>(size());
        arena_.append(word);
        begin_.push_back(arena_.size());
        if (2 * size() > slots_.size()) grow();
        place(h, id);
        return id;
    }

    size_t size() const { return begin_.size() - 1; }

    std::string_view word(uint32_t id) const {
        return std::string_view(arena_).substr(begin_[id], begin_[id + 1] - begin_[id]);
    }

private:
    void place(uint64_t h, uint32_t id) {
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = ((h >> 32) << 32) | (uint64_t{id} + 1);
    }

    void grow() {
        std::vector<uint64_t>(slots_.size() * 2, 0).swap(slots_);
        for (uint32_t id = 0; id < size(); ++id) place(hash_bytes(word(id)), id);
    }

    std::string arena_;
    std::vector<uint64_t> begin_;  // per id its start in the arena, then the arena's end
    std::vector<uint64_t> slots_;
};

// The first 8 bytes of a word, big-endian and zero-padded: ordering by it, then by the whole
// word, is byte order.
uint64_t order_key(std::string_view w) {
    unsigned char b[8] = {};
    std::memcpy(b, w.data(), std::min<size_t>(8, w.size()));
    uint64_t k = 0;
    for (unsigned char c : b) k = (k << 8) | c;
    return k;
}

}  // namespace

void build_with_name_limit(const std::string& data_file, const std::string& index_dir,
                           bool use_synonyms, uint64_t name_limit) {
    // One bound on waiting for other processes, for the data file and the commit.
    fs::Patience patience;
    const IndexData data = IndexData::open(data_file, patience);
    const IndexDir dir = IndexDir::for_build(index_dir, patience);
    FileWriter id_to_index(dir, kIdToIndexFile);
    FileWriter lengths(dir, kLengthsFile);

    // Pass 1: every word occurrence as a word id, name after name; the word count of every name.
    Vocabulary vocabulary;
    std::vector<uint32_t> occurrences;
    std::vector<uint32_t> name_lengths;
    std::vector<std::string> names;
    uint64_t next_name_id = 0;
    IndexDataIter rows(data);
    uint64_t row_id = 0;
    for (auto row = rows.next(); row; row = rows.next(), ++row_id) {
        row_names(row_id, *row, use_synonyms, names);
        for (const std::string& name : names) {
            uint64_t count = 0;
            for_each_word(name, [&](std::string_view word) {
                occurrences.push_back(vocabulary.intern(word));
                ++count;
            });
            if (next_name_id == name_limit) throw too_many_names();
            // Both fit: every row has a name, so row_id <= next_name_id < 2^32 - 1, and a name
            // of 2^32 words would be longer than any data file we can map.
            id_to_index.put_u32(static_cast<uint32_t>(row_id));
            lengths.put_u32(static_cast<uint32_t>(count));
            name_lengths.push_back(static_cast<uint32_t>(count));
            ++next_name_id;
        }
    }
    FileWriter data_out(dir, kDataFile);
    FileWriter offsets_out(dir, kOffsetsFile);

    // Pass 2: count per word, then fill each word's list name by name, so lists come out in
    // ascending name id with one entry per occurrence.
    const size_t words = vocabulary.size();
    std::vector<uint64_t> list_begin(words + 1, 0);
    for (uint32_t w : occurrences) ++list_begin[w + 1];
    for (size_t w = 0; w < words; ++w) list_begin[w + 1] += list_begin[w];
    std::vector<uint32_t> postings(occurrences.size());
    {
        std::vector<uint64_t> fill(list_begin.begin(), list_begin.end() - 1);
        size_t at = 0;
        for (size_t name_id = 0; name_id < name_lengths.size(); ++name_id)
            for (uint32_t k = 0; k < name_lengths[name_id]; ++k)
                postings[fill[occurrences[at++]]++] = static_cast<uint32_t>(name_id);
    }
    std::vector<uint32_t>().swap(occurrences);
    std::vector<uint32_t>().swap(name_lengths);

    // Only the distinct words are sorted by bytes.
    std::vector<std::pair<uint64_t, uint32_t>> order(words);
    for (uint32_t w = 0; w < words; ++w) order[w] = {order_key(vocabulary.word(w)), w};
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return compare_bytes(vocabulary.word(a.second), vocabulary.word(b.second)) < 0;
    });

    uint64_t offset = 0;
    for (const auto& [key, w] : order) {
        std::string_view word = vocabulary.word(w);
        const uint64_t n = list_begin[w + 1] - list_begin[w];
        data_out.write(word);
        offsets_out.put_u64(offset);
        offsets_out.put_u64(n);
        // Stored integers are little-endian, as is this host (le.hpp).
        data_out.write(postings.data() + list_begin[w], 4 * n);
        offset += word.size() + 4 * n;
    }
    commit_files(dir, {&offsets_out, &data_out, &lengths, &id_to_index});
}

void build(const std::string& data_file, const std::string& index_dir, bool use_synonyms) {
    build_with_name_limit(data_file, index_dir, use_synonyms, kMaxNames);
}

}  // namespace tovrin::prefix
