// SPDX-License-Identifier: MIT
// Building, loading and searching the mapping file.
#include "mapping/mapping.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils/bisect.hpp"
#include "utils/error.hpp"
#include "utils/file_writer.hpp"
#include "utils/le.hpp"
#include "utils/mmap.hpp"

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
        out.push_back({prefix_key(id->data(), id->size()), id->data(), static_cast<Word>(id->size()),
                       static_cast<Word>(r)});
    }
    return true;
}

// Byte order of identifiers, then row id: a strict total order, so an unstable sort gives the
// order of a stable sort of the rows as gathered.
template <typename Word>
std::vector<uint64_t> sorted_rows(std::vector<Entry<Word>>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry<Word>& a, const Entry<Word>& b) {
        if (a.key != b.key) return a.key < b.key;
        int c = compare_bytes({a.ptr, a.len}, {b.ptr, b.len});
        if (c != 0) return c < 0;
        return a.row < b.row;
    });
    std::vector<uint64_t> rows(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) rows[i] = entries[i].row;
    return rows;
}

}  // namespace

std::vector<uint64_t> identifier_order(const IndexData& data, uint64_t identifier_column) {
    if (data.len() <= (uint64_t{1} << 32)) {
        std::vector<Entry<uint32_t>> narrow;
        if (gather(data, identifier_column, narrow)) return sorted_rows(narrow);
    }
    std::vector<Entry<uint64_t>> wide;
    gather(data, identifier_column, wide);
    return sorted_rows(wide);
}

void Mapping::build(const IndexData& data, const std::string& mapping_file,
                    uint64_t identifier_column) {
    // Every row is read, and may fail the build, before any file is created.
    std::vector<uint64_t> rows = identifier_order(data, identifier_column);
    FileWriter out(mapping_file);
    out.put_u64(identifier_column);
    out.write(rows.data(), rows.size() * sizeof(uint64_t));  // native order is little-endian
    commit_files({&out});
}

Mapping Mapping::load(const IndexData& data, const std::string& mapping_file) {
    std::vector<uint64_t> row_order;
    uint64_t column;
    {
        Mmap map = Mmap::open(mapping_file);
        if (map.size() < 8) throw Error(kNoColumn);
        column = le::u64(map.data());
        row_order.resize((map.size() - 8) / 8);
        if (!row_order.empty())
            std::memcpy(row_order.data(), map.data() + 8, row_order.size() * sizeof(uint64_t));
    }
    return Mapping(data, std::move(row_order), column);
}

std::optional<uint64_t> Mapping::get(std::string_view identifier) const {
    uint64_t lo = 0;
    uint64_t hi = row_order_.size();
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
        uint64_t row_id = row_order_[mid];
        auto row = data_.row(row_id);
        if (!row) return std::nullopt;
        auto id = field(*row, identifier_column_);
        if (!id) return std::nullopt;
        int c = compare_bytes(*id, identifier);
        if (c == 0) return row_id;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return std::nullopt;
}

}  // namespace tovrin::mapping
