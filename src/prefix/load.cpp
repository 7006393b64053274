// SPDX-License-Identifier: MIT
// Loading a prefix index and making views of it.
#include <cstring>

#include "prefix/index.hpp"
#include "store/index_dir.hpp"
#include "store/load_checks.hpp"
#include "store/records.hpp"

namespace tovrin::prefix {

namespace {

std::shared_ptr<const std::vector<uint32_t>> copy_u32_records(const Mmap& map) {
    auto out = std::make_shared<std::vector<uint32_t>>(map.size() / kNameRecord);
    // Stored little-endian, as is this host (le.hpp): the records copy as they are.
    if (!out->empty()) std::memcpy(out->data(), map.data(), out->size() * kNameRecord);
    return out;
}

}  // namespace

PrefixIndex load(const std::string& data_file, const std::string& index_dir) {
    // One bound on waiting for other processes, for the data file, the lock and every index file.
    fs::Patience patience;
    const IndexData data = IndexData::open(data_file, patience);
    return IndexDir::load(index_dir, patience, [&](const IndexDir& dir) {
        auto keywords = std::make_shared<const Mmap>(dir.map(kDataFile));
        SharedU64s starts, list_lengths;
        read_u64_pairs(dir.map(kOffsetsFile, load_checks::max_prefix_offsets(keywords->size())),
                       starts, list_lengths);
        const uint64_t max_names =
            load_checks::max_prefix_names(keywords->size(), data.inner()->mmap.size());
        // Row ids are stored as u32 and kept so; they are widened where they are read.
        auto name_rows = copy_u32_records(dir.map(kIdToIndexFile, max_names));
        auto name_lengths = copy_u32_records(dir.map(kLengthsFile, max_names));
        return PrefixIndex{data,
                           std::move(keywords),
                           std::move(starts),
                           std::move(name_lengths),
                           std::move(list_lengths),
                           std::move(name_rows),
                           nullptr};
    });
}

PrefixIndex PrefixIndex::view(std::vector<uint64_t> ids) const {
    PrefixIndex v = *this;
    v.sub_index = make_sub_index(data, sub_index, std::move(ids));
    return v;
}

}  // namespace tovrin::prefix
