// SPDX-License-Identifier: MIT
// Building, loading and searching the mapping file.
#include "mapping/mapping.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "error.hpp"
#include "index/bisect.hpp"
#include "store/file_writer.hpp"
#include "store/le.hpp"
#include "store/load_checks.hpp"
#include "store/mmap.hpp"

namespace tovrin::mapping {

namespace {

constexpr const char* kColumnOutOfBounds = "identifier column out of bounds";
constexpr const char* kNoColumn = "mapping does not contain identifier column";

// The first eight bytes of an identifier, zero-padded, as a big-endian number. Two identifiers
// whose keys differ compare as their keys do, so most comparisons never touch the data file.
inline uint64_t prefix_key(const char* p, size_t n) {
    unsigned char b[8] = {};
    std::memcpy(b, p, std::min<size_t>(n, 8));
    return __builtin_bswap64(le::u64(b));
}

// One row to sort: its identifier (a view into the mapped data file) and its row id. The narrow
// form (24 bytes) serves every data file of fewer than 2^32 rows whose identifiers are shorter
// than 4 GiB; the wide one the rest.
template <typename Word>
struct Entry {
    uint64_t key;
    const char* ptr;
    Word len;
    Word row;
};

// Gathers the identifier of every row in row order; false when a length does not fit in Word.
template <typename Word>
bool gather(const IndexData& data, uint64_t column, std::vector<Entry<Word>>& out) {
    uint64_t n = data.len();
    out.clear();
    out.reserve(n);
    for (uint64_t r = 0; r < n; ++r) {
        auto id = field(data.row_unchecked(r), column);
        if (!id) throw Error(kColumnOutOfBounds);
        if (id->size() > std::numeric_limits<Word>::max()) return false;
        out.push_back({prefix_key(id->data(), id->size()), id->data(),
                       static_cast<Word>(id->size()), static_cast<Word>(r)});
    }
    return true;
}

// Sorts by byte order of identifiers, then row id: a strict total order, so an unstable sort gives
// the order of a stable sort of the rows as gathered.
template <typename Word>
void sort_entries(std::vector<Entry<Word>>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry<Word>& a, const Entry<Word>& b) {
        if (a.key != b.key) return a.key < b.key;
        int c = compare_bytes({a.ptr, a.len}, {b.ptr, b.len});
        if (c != 0) return c < 0;
        return a.row < b.row;
    });
}

template <typename Word>
void write_file(std::vector<Entry<Word>>& entries, const std::string& mapping_file,
                uint64_t identifier_column) {
    sort_entries(entries);
    FileWriter out(mapping_file);
    out.put_u64(identifier_column);
    for (const Entry<Word>& e : entries) out.put_u64(e.row);
    commit_file(out);
}

}  // namespace

void Mapping::build(const IndexData& data, const std::string& mapping_file,
                    uint64_t identifier_column) {
    // Every row is read, and may fail the build, before any file is created.
    if (data.len() <= (uint64_t{1} << 32)) {
        std::vector<Entry<uint32_t>> narrow;
        if (gather(data, identifier_column, narrow))
            return write_file(narrow, mapping_file, identifier_column);
    }
    std::vector<Entry<uint64_t>> wide;
    gather(data, identifier_column, wide);
    write_file(wide, mapping_file, identifier_column);
}

Mapping Mapping::load(const IndexData& data, const std::string& mapping_file,
                      unsigned cached_levels) {
    std::vector<uint64_t> row_order;
    uint64_t column;
    {
        const FoundFile file = FoundFile::find(AT_FDCWD, mapping_file);
        load_checks::require_size(mapping_file, file.status(),
                                  load_checks::max_mapping(data.inner()->mmap.size()));
        fs::Patience patience;
        const Mmap map = Mmap::map_found(file, patience);
        if (map.size() < 8) throw Error(kNoColumn);
        column = le::u64(map.data());
        row_order.resize((map.size() - 8) / 8);
        if (!row_order.empty())
            std::memcpy(row_order.data(), map.data() + 8, row_order.size() * sizeof(uint64_t));
    }
    Mapping m(data, std::move(row_order), column);
    m.cache_top_levels(cached_levels);
    return m;
}

void Mapping::cache_top_levels(unsigned levels) {
    levels = std::min<unsigned>(levels, static_cast<unsigned>(std::bit_width(row_order_.size())));
    top_levels_ = levels;
    size_t nodes = (size_t{1} << levels) - 1;
    top_keys_.assign(nodes, 0);
    top_lengths_.assign(nodes, kStop);
    struct Range {
        uint64_t lo, hi;
    };
    std::vector<Range> ranges(nodes, Range{0, 0});
    if (nodes > 0) ranges[0] = {0, row_order_.size()};
    for (size_t i = 0; i < nodes; ++i) {
        auto [lo, hi] = ranges[i];
        if (lo >= hi) continue;  // no lookup gets here
        uint64_t mid = lo + (hi - lo) / 2;
        if (2 * i + 2 < nodes) {
            ranges[2 * i + 1] = {lo, mid};
            ranges[2 * i + 2] = {mid + 1, hi};
        }
        auto row = data_.row(row_order_[mid]);
        auto id = row ? field(*row, identifier_column_) : std::nullopt;
        if (!id) continue;  // stays kStop
        top_keys_[i] = prefix_key(id->data(), id->size());
        top_lengths_[i] = static_cast<uint8_t>(std::min<size_t>(id->size(), kLong));
    }
}

std::optional<int> Mapping::compare_at(uint64_t mid, std::string_view identifier) const {
    auto row = data_.row(row_order_[mid]);
    if (!row) return std::nullopt;
    auto id = field(*row, identifier_column_);
    if (!id) return std::nullopt;
    return compare_bytes(*id, identifier);
}

std::optional<uint64_t> Mapping::get(std::string_view identifier) const {
    uint64_t lo = 0;
    uint64_t hi = row_order_.size();
    const uint64_t key = prefix_key(identifier.data(), identifier.size());
    const uint8_t length = static_cast<uint8_t>(std::min<size_t>(identifier.size(), kLong));
    size_t node = 0;
    for (unsigned level = 0; level < top_levels_ && lo < hi; ++level) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint8_t node_length = top_lengths_[node];
        if (node_length == kStop) return std::nullopt;
        int c;
        if (top_keys_[node] != key) {
            c = top_keys_[node] < key ? -1 : 1;
        } else if (node_length < kLong || length < kLong) {
            // Equal padded prefixes and one side within them: the shorter is a prefix of the other.
            c = node_length < length ? -1 : node_length > length ? 1 : 0;
        } else {
            c = *compare_at(mid, identifier);  // a valid row, checked when cached
        }
        if (c == 0) return row_order_[mid];
        if (c < 0) {
            lo = mid + 1;
            node = 2 * node + 2;
        } else {
            hi = mid;
            node = 2 * node + 1;
        }
    }
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
        auto c = compare_at(mid, identifier);
        if (!c) return std::nullopt;
        if (*c == 0) return row_order_[mid];
        if (*c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return std::nullopt;
}

}  // namespace tovrin::mapping
