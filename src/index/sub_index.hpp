// SPDX-License-Identifier: MIT
// Sub-indexes (views restricted to a set of rows) and the row accessors both index kinds share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/index_data.hpp"

namespace tovrin {

// Distinct row ids in ascending order.
using SubIndex = std::shared_ptr<const std::vector<uint64_t>>;

// True when `row` is allowed: always without a sub-index, else when it is listed.
inline bool sub_index_allows(const SubIndex& sub, uint64_t row) {
    return !sub || std::binary_search(sub->begin(), sub->end(), row);
}

// Number of rows an index covers: the sub-index's length, or every row of the data file.
inline uint64_t covered_rows(const IndexData& data, const SubIndex& sub) {
    return sub ? sub->size() : data.len();
}

// The sub-index of a view of an index whose sub-index is `current`: `ids` checked against the
// data file in order (Error "invalid ids" at the first that is not a row), made distinct and
// ascending, then intersected with `current` when there is one.
SubIndex make_sub_index(const IndexData& data, const SubIndex& current, std::vector<uint64_t> ids);

// The row accessors of both indexes; they read the data file only and ignore any sub-index.
// `get_name` throws Error(`invalid_id_message`), `get_row` "invalid id", `get_val` "invalid id or
// column".
std::string_view index_get_name(const IndexData& data, uint64_t id, const char* invalid_id_message);
std::string_view index_get_row(const IndexData& data, uint64_t id);
std::string_view index_get_val(const IndexData& data, uint64_t id, uint64_t column);

// Position-based row iteration shared by IndexIter: the row at `pos` of the sub-index (or `pos`
// itself), or absent at the end or at a listed row that is not a row of the data file.
struct IndexRowCursor {
    IndexData data;
    SubIndex sub_index;
    uint64_t pos = 0;

    std::optional<std::string_view> next() {
        uint64_t row;
        if (sub_index) {
            if (pos >= sub_index->size()) return std::nullopt;
            row = (*sub_index)[pos];
        } else {
            if (pos >= data.len()) return std::nullopt;
            row = pos;
        }
        ++pos;
        return data.row(row);
    }
};

}  // namespace tovrin
