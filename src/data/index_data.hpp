// SPDX-License-Identifier: MIT
// The data file: a header line, then one UTF-8 row per line, fields separated by tabs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mmap.hpp"

namespace tovrin {

// Shared state of one opened data file: the map, then the start offset of every data row.
struct Inner {
    Mmap mmap;
    std::vector<uint64_t> offsets;
};

// A cheap, shared, read-only handle to an opened data file.
class IndexData {
public:
    // Maps the file and finds its data rows. Throws Error with the system's description of an
    // operating-system failure, or "found invalid utf8: ..." for the first data row that is not
    // valid UTF-8 (positions relative to that row). A lease another process holds on the file is
    // waited out while `patience` lasts (the call's, where it waits on other files too).
    static IndexData open(const std::string& path, fs::Patience& patience);
    static IndexData open(const std::string& path);

    uint64_t len() const { return inner_->offsets.size(); }

    // The text of row `r` (up to, not including, its "\n"), a view into the map; absent when `r`
    // is not a row.
    std::optional<std::string_view> row(uint64_t r) const {
        if (r >= inner_->offsets.size()) return std::nullopt;
        return row_unchecked(r);
    }

    // `r` must be below len().
    std::string_view row_unchecked(uint64_t r) const;

    const std::shared_ptr<const Inner>& inner() const { return inner_; }

private:
    explicit IndexData(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<const Inner> inner_;
};

// Field `column` of a row (pieces at every "\t", empty ones counted); absent when the row has
// `column` pieces or fewer.
std::optional<std::string_view> field(std::string_view row, uint64_t column);

// Field 0 of a row: the text before the first "\t", or the whole row.
inline std::string_view first_field(std::string_view row) { return row.substr(0, row.find('\t')); }

// The native row iterator: yields every row text in row order, then nothing.
class IndexDataIter {
public:
    explicit IndexDataIter(const IndexData& data) : data_(data) {}
    std::optional<std::string_view> next() {
        if (pos_ >= data_.len()) return std::nullopt;
        return data_.row_unchecked(pos_++);
    }

private:
    const IndexData& data_;
    uint64_t pos_ = 0;
};

}  // namespace tovrin
