// SPDX-License-Identifier: MIT
// Bisection over tables of byte-string keys in byte order, the keys fetched by position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace tovrin {

// Byte order of strings: unsigned bytes, a proper prefix before its extensions.
inline int compare_bytes(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// First position in [lo, hi) whose key is not below `probe`, with whether that key equals it;
// absent when every key is below it or the range is empty. `key(pos)` returns a string_view.
template <typename KeyAt>
std::optional<std::pair<uint64_t, bool>> lower_bound(uint64_t lo, uint64_t hi, KeyAt&& key,
                                                     std::string_view probe) {
    std::optional<std::pair<uint64_t, bool>> result;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
        int c = compare_bytes(key(mid), probe);
        if (c < 0) {
            lo = mid + 1;
        } else {
            result = std::pair<uint64_t, bool>{mid, c == 0};
            hi = mid;
        }
    }
    return result;
}

// First position in [lo, hi) whose key is greater than `probe` comparing only their common
// length, i.e. the end of the run of keys that begin with `probe`; absent when there is none, the
// range is empty or the probe is empty.
template <typename KeyAt>
std::optional<uint64_t> upper_bound(uint64_t lo, uint64_t hi, KeyAt&& key, std::string_view probe) {
    std::optional<uint64_t> result;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        std::string_view k = key(mid);
        size_t n = std::min(k.size(), probe.size());
        bool greater = n > 0 && std::memcmp(k.data(), probe.data(), n) > 0;
        if (!greater) {
            lo = mid + 1;
        } else {
            result = mid;
            hi = mid;
        }
    }
    return result;
}

}  // namespace tovrin
