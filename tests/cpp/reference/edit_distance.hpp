// SPDX-License-Identifier: MIT
// Plain dynamic-programming edit distances: the oracle the fast ones are checked against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::reference {

// Ascending starts each column at its length, the cost of inserting y's first j characters. Zero
// lets the alignment begin anywhere in y at no cost.
enum class Row0 { Ascending, Zero };

// Fills the whole (n + 1) x width table by the recurrence; column 0 holds i, row 0 j or 0.
inline std::vector<uint64_t> table(const std::u32string& x, const std::u32string& y, uint64_t width,
                                   Row0 row0) {
    // Only y's first width − 1 characters are used, so width must not exceed |y| + 1. Each cell
    // takes the cheapest of match or substitution, insertion and deletion.
    const uint64_t n = x.size();
    std::vector<uint64_t> t((n + 1) * width, 0);
    auto at = [&](uint64_t i, uint64_t j) -> uint64_t& { return t[i * width + j]; };
    for (uint64_t j = 0; j < width; ++j) at(0, j) = row0 == Row0::Ascending ? j : 0;
    for (uint64_t i = 1; i <= n; ++i) {
        at(i, 0) = i;
        for (uint64_t j = 1; j < width; ++j) {
            uint64_t diag = at(i - 1, j - 1) + (x[i - 1] == y[j - 1] ? 0 : 1);
            at(i, j) = std::min({diag, at(i, j - 1) + 1, at(i - 1, j) + 1});
        }
    }
    return t;
}

// Returns the smallest value in row n, which is x aligned against y up to the best end column.
inline uint64_t min_of_last_row(const std::vector<uint64_t>& t, uint64_t n, uint64_t width) {
    return *std::min_element(t.begin() + static_cast<std::ptrdiff_t>(n * width), t.end());
}

inline uint64_t ped(const std::u32string& x, const std::u32string& y, uint64_t delta) {
    const uint64_t n = x.size(), m = y.size();
    // Prefixes longer than n + delta cost more than delta, so the columns stop there, and if n + 1
    // + delta wraps, the cap keeps width at |y| + 1. For x "ab", delta 1 and y "abcdef", width is
    // 4.
    uint64_t sum = n + 1 + delta;
    if (sum < delta) sum = UINT64_MAX;
    uint64_t width = std::min(sum, m + 1);
    return min_of_last_row(table(x, y, width, Row0::Ascending), n, width);
}

// A zero first row plus the minimum over the last row give x's distance to its closest substring
// of y, for example 0 for "york" in "new york".
inline uint64_t ied(const std::u32string& x, const std::u32string& y) {
    const uint64_t width = y.size() + 1;
    return min_of_last_row(table(x, y, width, Row0::Zero), x.size(), width);
}

// The bottom-right cell holds the whole of x against the whole of y.
inline uint64_t levenshtein(const std::u32string& x, const std::u32string& y) {
    const uint64_t width = y.size() + 1;
    return table(x, y, width, Row0::Ascending).back();
}

}  // namespace tovrin::reference
