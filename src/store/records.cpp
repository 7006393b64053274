// SPDX-License-Identifier: MIT
// U64Array and the copying of offsets files.
#include "store/records.hpp"

#include <sys/mman.h>

#include <new>

#include "store/le.hpp"
#include "store/mmap.hpp"

namespace tovrin {

// Arrays of 2 MiB or more get an anonymous mapping whose length is rounded up to a multiple of 2
// MiB. For example, n = 300000 is 2,400,000 bytes, which is mapped as 4,194,304 bytes.
U64Array::U64Array(size_t n) : size_(n) {
    constexpr size_t kLarge = size_t{2} << 20;
    const size_t bytes = n * sizeof(uint64_t);
    if (bytes >= kLarge) {
        const size_t rounded = (bytes + kLarge - 1) / kLarge * kLarge;
        // Large arrays get their own mapping, so freeing them returns the memory at once.
        void* p =
            ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint64_t*>(p);
        mapped_ = rounded;
    } else {
        // For n == 0 one element is still allocated, though size() stays 0.
        data_ = new uint64_t[n == 0 ? 1 : n];
    }
}

U64Array::~U64Array() {
    // mapped_ is nonzero only after the mmap branch, so it picks munmap with the rounded length
    // over delete[].
    if (mapped_ != 0)
        ::munmap(data_, mapped_);
    else
        delete[] data_;
}

void read_u64_pairs(const Mmap& map, SharedU64s& first, SharedU64s& second) {
    constexpr size_t kRecord = 16;
    // A 40-byte map gives n = 2, and its last 8 bytes are ignored.
    const size_t n = map.size() / kRecord;
    auto a = std::make_shared<U64Array>(n);
    auto b = std::make_shared<U64Array>(n);
    const char* p = map.data();
    for (size_t k = 0; k < n; ++k, p += kRecord) {
        (*a)[k] = le::u64(p);
        (*b)[k] = le::u64(p + 8);
    }
    // Both outputs are assigned only after both arrays are filled, so a bad_alloc leaves first and
    // second as they were.
    first = std::move(a);
    second = std::move(b);
}

}  // namespace tovrin
