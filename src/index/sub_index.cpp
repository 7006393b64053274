// SPDX-License-Identifier: MIT
// Views and row accessors.
#include "index/sub_index.hpp"

#include "error.hpp"

namespace tovrin {

// Ids are checked in the caller's order before sorting, so the first bad id raises. For example,
// ids {5,2,2,9} sort to {2,5,9}, and with current {2,3,9} the view becomes {2,9}. An empty result
// is an empty vector, not a null pointer, so it covers no rows, whereas null covers all rows.
SubIndex make_sub_index(const IndexData& data, const SubIndex& current, std::vector<uint64_t> ids) {
    const uint64_t rows = data.len();
    for (uint64_t id : ids)
        if (id >= rows) throw Error("invalid ids");
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (current) {
        std::vector<uint64_t> both;
        // set_intersection needs both ranges ascending: ids were just sorted, and current keeps
        // that invariant.
        std::set_intersection(ids.begin(), ids.end(), current->begin(), current->end(),
                              std::back_inserter(both));
        ids = std::move(both);
    }
    return std::make_shared<const std::vector<uint64_t>>(std::move(ids));
}

// The sub-index is ignored, so any row of the data file is accepted.
std::string_view index_get_name(const IndexData& data, uint64_t id,
                                const char* invalid_id_message) {
    auto row = data.row(id);
    if (!row) throw Error(invalid_id_message);
    return first_field(*row);
}

std::string_view index_get_row(const IndexData& data, uint64_t id) {
    auto row = data.row(id);
    if (!row) throw Error("invalid id");
    return *row;
}

std::string_view index_get_val(const IndexData& data, uint64_t id, uint64_t column) {
    auto row = data.row(id);
    auto value = row ? field(*row, column) : std::nullopt;
    if (!value) throw Error("invalid id or column");
    return *value;
}

}  // namespace tovrin
