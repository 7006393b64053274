// SPDX-License-Identifier: MIT
// Small index files of fixed-size records, copied into arrays when an index is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "store/mmap.hpp"

namespace tovrin {

// A fixed-size array of u64 read from an offsets file. It is not zero-filled first: a
// 10-million-row index copies hundreds of megabytes at load, and every element is written.
class U64Array {
public:
    // `n` uninitialised elements; throws std::bad_alloc.
    explicit U64Array(size_t n);
    U64Array(const U64Array&) = delete;
    U64Array& operator=(const U64Array&) = delete;
    ~U64Array();

    uint64_t& operator[](size_t i) { return data_[i]; }
    const uint64_t& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }
    const uint64_t* begin() const { return data_; }
    const uint64_t* end() const { return data_ + size_; }

private:
    uint64_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes mapped, or 0 when allocated with new
};

using SharedU64s = std::shared_ptr<const U64Array>;

// Copies the two u64 words of every whole 16-byte record of `map` into `first` and `second`; a
// trailing partial record is ignored.
void read_u64_pairs(const Mmap& map, SharedU64s& first, SharedU64s& second);

}  // namespace tovrin
