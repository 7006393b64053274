// SPDX-License-Identifier: MIT
// The loaded, immutable prefix index: its data file, its four files and an optional sub-index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/index_data.hpp"
#include "index/sub_index.hpp"
#include "prefix/files.hpp"
#include "store/mmap.hpp"
#include "store/records.hpp"

namespace tovrin::prefix {

// Every field is shared and never changes; a view copies the record and replaces `sub_index`.
struct PrefixIndex {
    IndexData data;
    SharedMmap keywords;  // index.data, mapped
    SharedU64s keyword_offsets;
    std::shared_ptr<const std::vector<uint32_t>> name_lengths;
    SharedU64s keyword_list_lengths;
    std::shared_ptr<const std::vector<uint32_t>> name_rows;  // row ids fit u32 (see build)
    SubIndex sub_index;

    KeywordTable keyword_table() const {
        return {keywords->view(),
                {keyword_offsets->begin(), keyword_offsets->size()},
                {keyword_list_lengths->begin(), keyword_list_lengths->size()}};
    }

    // Rows covered: the sub-index's length, or every row of the data file.
    uint64_t len() const { return covered_rows(data, sub_index); }

    // A view allowing only `ids` (and only what this index allows). Throws Error "invalid ids".
    PrefixIndex view(std::vector<uint64_t> ids) const;
};

// Opens `data_file`, then index.data (kept mapped), index.offsets, index.id-to-index and
// index.lengths (copied, their maps released); trailing partial records are ignored. Throws Error
// for a data file that cannot be opened or is invalid, or with the system's description for the
// first index file that cannot be opened or mapped.
PrefixIndex load(const std::string& data_file, const std::string& index_dir);

}  // namespace tovrin::prefix
