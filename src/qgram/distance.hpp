// SPDX-License-Identifier: MIT
// Prefix, infix and Levenshtein edit distances over Unicode scalar values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::qgram {

// The first string of the distances (the prefix, the infix, the query), prepared once so many
// second strings can be measured against it. Every distance equals the plain dynamic programme
// exactly (bit-parallel, Myers 1999 / Hyyrö 2003, blocks of 64 rows for long patterns).
//
// All second strings must be valid UTF-8; lengths count characters.
class Pattern {
public:
    // `x` must be valid UTF-8.
    explicit Pattern(std::string_view x);

    uint64_t size() const { return n_; }

    // The smallest Levenshtein distance between the pattern and a prefix of `y` of at most
    // min(n + delta, m) characters (the sum saturates): the prefix edit distance when it is at
    // most delta, some larger value otherwise.
    uint64_t prefix_distance(std::string_view y, uint64_t delta) const;

    // The smallest Levenshtein distance between the pattern and a contiguous part of `y`.
    uint64_t infix_distance(std::string_view y) const;

    uint64_t levenshtein(std::string_view y) const;

    // prefix_distance(y, delta), and when it is at most delta also levenshtein(y), in one pass
    // (the two share their table). Returns false when the prefix distance exceeds delta.
    bool prefix_then_levenshtein(std::string_view y, uint64_t delta, uint64_t& distance,
                                 uint64_t& edit) const;

private:
    template <bool kFreeStart, typename OnColumn>
    void run(std::string_view y, uint64_t max_columns, OnColumn&& on_column) const;
    const uint64_t* masks(char32_t c) const {
        if (c < 128) return &ascii_[c * blocks_];
        return other_masks(c);
    }
    const uint64_t* other_masks(char32_t c) const;

    uint64_t n_ = 0;
    size_t blocks_ = 0;
    uint64_t last_bit_ = 0;             // the pattern's last row within its last block
    std::vector<uint64_t> ascii_;       // 128 rows of blocks_ words
    std::vector<char32_t> other_keys_;  // open addressing, 0 = empty (never a key: ASCII)
    std::vector<uint32_t> other_rows_;
    std::vector<uint64_t> other_masks_;
    std::vector<uint64_t> zero_;
};

// The module functions: ped with a bound (UINT64_MAX for none), ied, and Levenshtein, on valid
// UTF-8. They throw Panic when the plain table would need more than INT64_MAX bytes.
uint64_t ped(std::string_view prefix, std::string_view string, uint64_t delta);
uint64_t ied(std::string_view infix, std::string_view string);
uint64_t levenshtein(std::string_view a, std::string_view b);

}  // namespace tovrin::qgram
