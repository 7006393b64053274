// SPDX-License-Identifier: MIT
// Loading a q-gram index, the bounds-checked readers of its files, and views.

#include <atomic>
#include <cstdlib>

#include "error.hpp"
#include "qgram/files.hpp"
#include "qgram/index.hpp"
#include "store/index_dir.hpp"
#include "store/le.hpp"
#include "store/load_checks.hpp"

namespace tovrin::qgram {

// One byte per q-gram: 0 not yet looked at, 1 strictly ascending, 2 not. Written at most once
// per value by any thread; every writer computes the same value.
struct QGramIndex::SortedLists {
    // Allocates at least one byte, so an index with no q-grams still gets a non-null pointer and a
    // null result means failure; calloc zeroes every flag to "not yet looked at".
    explicit SortedLists(uint64_t n)
        : flags(static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1))) {
        if (!flags) throw std::bad_alloc();
    }
    ~SortedLists() { std::free(flags); }
    // Copying is deleted so the buffer is freed only once; views share one instance through
    // `sorted_`.
    SortedLists(const SortedLists&) = delete;
    SortedLists& operator=(const SortedLists&) = delete;
    uint8_t* flags;
};

namespace {

SharedMmap map_shared(Mmap map) { return std::make_shared<const Mmap>(std::move(map)); }

}  // namespace

QGramIndex QGramIndex::load(const std::string& data_file, const std::string& index_dir) {
    // One bound on waiting for other processes, for the data file, the lock and every index file.
    fs::Patience patience;
    // The data file is opened before the index directory, under the same patience budget.
    const IndexData data = IndexData::open(data_file, patience);
    return IndexDir::load(index_dir, patience, [&](const IndexDir& dir) {
        QGramIndex index(data);
        index.qgrams = map_shared(dir.map(kQGramsFile));
        // Splits the offsets file into each q-gram's record start and its posting count; its
        // allowed size is bounded from the size of "index.qgrams".
        read_u64_pairs(
            dir.map(kQGramOffsetsFile, load_checks::max_qgram_offsets(index.qgrams->size())),
            index.qgram_offsets, index.qgram_list_lengths);
        index.names = map_shared(dir.map(kNamesFile));
        read_u64_pairs(
            dir.map(kNameOffsetsFile, load_checks::max_name_offsets(index.names->size())),
            index.name_offsets, index.name_rows);
        {
            Mmap config = dir.map(kConfigFile);
            // The shorter-than-4 test comes first so a truncated file gets its own message before
            // the exact-size test.
            TOVRIN_CHECK(config.size() >= 4, "index.config is shorter than 4 bytes");
            TOVRIN_CHECK(config.size() == kConfigSize, "index.config is not 8 bytes long");
            index.q = le::u32(config.data());
            auto kind = distance_from_code(le::u32(config.data() + 4));
            if (!kind) throw Error("invalid distance");
            index.distance = *kind;
        }
        // One flag per vocabulary entry, indexed by PostingList::position.
        index.sorted_ = std::make_shared<SortedLists>(index.qgram_offsets->size());
        return index;
    });
}

QGramIndex QGramIndex::sub_index_by_ids(std::vector<uint64_t> ids) const {
    // The copy shares the maps, offsets and sorted flags; only the sub-index differs.
    QGramIndex view = *this;
    view.sub_index = make_sub_index(data, sub_index, std::move(ids));
    return view;
}

// Record `position` runs from its offset to the next one, or to the end of "index.qgrams" for the
// last; its final count * 6 bytes are postings and the rest is the key. Example: begin 10, end 40,
// count 3 gives key_end 22, a 12-byte key and postings at 22..40.
std::string_view QGramIndex::key_at(uint64_t position, const unsigned char*& postings,
                                    uint64_t& count) const {
    const uint64_t n = qgram_offsets->size();
    const uint64_t size = qgrams->size();
    const uint64_t begin = (*qgram_offsets)[position];
    const uint64_t end = position + 1 < n ? (*qgram_offsets)[position + 1] : size;
    count = (*qgram_list_lengths)[position];
    TOVRIN_CHECK(end <= size, "index.qgram-offsets: entry " + std::to_string(position) +
                                  " ends beyond the end of index.qgrams");
    // Testing count against end / 6 first keeps count * 6 from overflowing and end - count * 6
    // from going below zero.
    TOVRIN_CHECK(count <= end / kPostingSize && begin <= end - count * kPostingSize,
                 "index.qgram-offsets: entry " + std::to_string(position) +
                     " does not hold its key and postings");
    const uint64_t key_end = end - count * kPostingSize;
    const auto* base = reinterpret_cast<const unsigned char*>(qgrams->data());
    postings = base + key_end;
    return std::string_view(qgrams->data() + begin, key_end - begin);
}

std::optional<PostingList> QGramIndex::lookup_qgram(const QGram& q_gram) const {
    // Bisects over vocabulary positions, so the keys must be stored in ascending compare_key
    // order; lo + (hi - lo) / 2 avoids overflow.
    uint64_t lo = 0, hi = qgram_offsets->size();
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const unsigned char* postings;
        uint64_t count;
        const int c = compare_key(key_at(mid, postings, count), q_gram);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid;
        } else {
            return PostingList{postings, count, mid};
        }
    }
    return std::nullopt;
}

bool QGramIndex::is_strictly_ascending(const PostingList& list) const {
    // Relaxed ordering suffices: the postings never change, so racing threads only repeat the scan
    // and store the same value.
    std::atomic_ref<uint8_t> flag(sorted_->flags[list.position]);
    uint8_t known = flag.load(std::memory_order_relaxed);
    if (known != 0) return known == 1;
    bool ascending = true;
    // Lists of zero or one posting count as ascending.
    for (uint64_t k = 1; k < list.count && ascending; ++k)
        ascending = list.name_id(k - 1) < list.name_id(k);
    flag.store(ascending ? 1 : 2, std::memory_order_relaxed);
    return ascending;
}

std::optional<std::string_view> QGramIndex::name_bytes(uint64_t name_id) const {
    const uint64_t n = name_offsets->size();
    if (name_id >= n) return std::nullopt;
    const uint64_t begin = (*name_offsets)[name_id];
    // The last name ends at the end of "index.names"; the check keeps the view inside the map.
    const uint64_t end = name_id + 1 < n ? (*name_offsets)[name_id + 1] : names->size();
    TOVRIN_CHECK(
        begin <= end && end <= names->size(),
        "index.name-offsets: name " + std::to_string(name_id) + " lies outside index.names");
    return std::string_view(names->data() + begin, end - begin);
}

}  // namespace tovrin::qgram
