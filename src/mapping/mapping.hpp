// SPDX-License-Identifier: MIT
// Mapping: row ids ordered by the identifiers of one column, found again by bisection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/index_data.hpp"

namespace tovrin::mapping {

// The mapping file: the identifier column, then the row ids in identifier order (ascending byte
// order, equal identifiers by ascending row id), each an unsigned 64-bit little-endian integer.
class Mapping {
public:
    // Writes the mapping file of `data` for field `identifier_column`. Throws Error "identifier
    // column out of bounds" when a row lacks that field, before any file is touched; throws Error
    // with the system's description when writing fails. The file is written beside its target
    // and renamed into place once complete, so a failed build leaves an existing file as it was.
    static void build(const IndexData& data, const std::string& mapping_file,
                      uint64_t identifier_column);

    // The bisection levels whose identifiers load() keeps at hand (see `top_keys_`).
    static constexpr unsigned kCachedLevels = 16;

    // Reads a mapping file: any file of at least 8 bytes, a trailing partial word ignored. Throws
    // Error "mapping does not contain identifier column" for a shorter file, or the system's
    // description when the file cannot be opened or mapped. Nothing else is checked.
    static Mapping load(const IndexData& data, const std::string& mapping_file,
                        unsigned cached_levels = kCachedLevels);

    // The row id of `identifier` by bisection over the stored order: the first entry met whose
    // identifier equals it. Absent when none is met, or as soon as a probed entry is not a row of
    // the data file or its row lacks the identifier column.
    std::optional<uint64_t> get(std::string_view identifier) const;

    uint64_t identifier_column() const { return identifier_column_; }
    std::span<const uint64_t> row_order() const { return row_order_; }
    const IndexData& data() const { return data_; }

private:
    Mapping(IndexData data, std::vector<uint64_t> row_order, uint64_t identifier_column)
        : data_(std::move(data)),
          row_order_(std::move(row_order)),
          identifier_column_(identifier_column) {}

    void cache_top_levels(unsigned levels);
    // Compares the identifier at place `mid` of the order with `identifier`; absent when that
    // entry is not a row or its row lacks the identifier column.
    std::optional<int> compare_at(uint64_t mid, std::string_view identifier) const;

    IndexData data_;
    std::vector<uint64_t> row_order_;
    uint64_t identifier_column_;
    // The first `top_levels_` levels of the bisection over `row_order_` are the same for every
    // lookup. For each of their places, in breadth-first order (children of node i at 2i+1 and
    // 2i+2), the first eight bytes of its identifier as a big-endian number and its length
    // (kLong above eight bytes, kStop when the entry is no row or lacks the column). Most
    // comparisons there are decided without touching the data file, and give the same answer.
    static constexpr uint8_t kLong = 9;
    static constexpr uint8_t kStop = 255;
    unsigned top_levels_ = 0;
    std::vector<uint64_t> top_keys_;
    std::vector<uint8_t> top_lengths_;
};

}  // namespace tovrin::mapping
