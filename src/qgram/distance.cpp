// SPDX-License-Identifier: MIT
// Bit-parallel edit distances (Myers 1999, in the formulation of Hyyrö 2003).
//
// Column j of the table is kept as vertical deltas Pv/Mv (+1/-1 between rows i-1 and i). Row 0 is
// either j (Levenshtein and prefix distance: a +1 enters at the top of every column) or 0 (infix
// distance: nothing enters). The last row's value is tracked from the horizontal delta that
// leaves the pattern's last row.
#include "qgram/distance.hpp"

#include <algorithm>
#include <limits>

#include "error.hpp"
#include "text/utf8.hpp"

namespace tovrin::qgram {

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s < a ? kAll : s;
}

inline char32_t next_char(std::string_view y, size_t& i) {
    auto b = static_cast<unsigned char>(y[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    return utf8::next(y, i);
}

// One block of 64 rows; `hin` is the horizontal delta entering at its top row, the result the
// one leaving at `out_bit`.
inline int advance_block(uint64_t eq, uint64_t& pv, uint64_t& mv, int hin, uint64_t out_bit) {
    uint64_t xv = eq | mv;
    if (hin < 0) eq |= 1;
    uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    int hout = (ph & out_bit) ? 1 : (mh & out_bit) ? -1 : 0;
    ph <<= 1;
    mh <<= 1;
    if (hin < 0)
        mh |= 1;
    else if (hin > 0)
        ph |= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    return hout;
}

}  // namespace

Pattern::Pattern(std::string_view x) {
    std::u32string chars = utf8::decode(x);
    n_ = chars.size();
    blocks_ = (n_ + 63) / 64;
    if (n_ == 0) return;
    last_bit_ = uint64_t{1} << ((n_ - 1) % 64);
    ascii_.assign(128 * blocks_, 0);
    zero_.assign(blocks_, 0);
    size_t distinct_other = 0;
    for (char32_t c : chars) distinct_other += c >= 128;
    size_t cap = 1;
    while (cap < 2 * distinct_other) cap <<= 1;
    if (distinct_other > 0) {
        other_keys_.assign(cap, 0);
        other_rows_.assign(cap, 0);
    }
    for (uint64_t i = 0; i < n_; ++i) {
        char32_t c = chars[i];
        uint64_t* row;
        if (c < 128) {
            row = &ascii_[c * blocks_];
        } else {
            size_t h = (c * 0x9E3779B1u) & (cap - 1);
            while (other_keys_[h] != 0 && other_keys_[h] != c) h = (h + 1) & (cap - 1);
            if (other_keys_[h] == 0) {
                other_keys_[h] = c;
                other_rows_[h] = static_cast<uint32_t>(other_masks_.size() / blocks_);
                other_masks_.resize(other_masks_.size() + blocks_, 0);
            }
            row = &other_masks_[other_rows_[h] * blocks_];
        }
        row[i / 64] |= uint64_t{1} << (i % 64);
    }
}

const uint64_t* Pattern::other_masks(char32_t c) const {
    if (other_keys_.empty()) return zero_.data();
    size_t cap = other_keys_.size();
    size_t h = (c * 0x9E3779B1u) & (cap - 1);
    while (other_keys_[h] != 0) {
        if (other_keys_[h] == c) return &other_masks_[other_rows_[h] * blocks_];
        h = (h + 1) & (cap - 1);
    }
    return zero_.data();
}

// Feeds at most `max_columns` characters of y, calling on_column(j, D[n][j]) after column j
// (from 1); stops early when on_column returns false. Requires n_ > 0.
template <bool kFreeStart, typename OnColumn>
void Pattern::run(std::string_view y, uint64_t max_columns, OnColumn&& on_column) const {
    constexpr int kTopIn = kFreeStart ? 0 : 1;
    uint64_t score = n_;
    uint64_t j = 0;
    size_t i = 0;
    if (blocks_ == 1) {
        uint64_t pv = kAll, mv = 0;
        while (i < y.size() && j < max_columns) {
            char32_t c = next_char(y, i);
            int d = advance_block(masks(c)[0], pv, mv, kTopIn, last_bit_);
            score += static_cast<uint64_t>(static_cast<int64_t>(d));
            if (!on_column(++j, score)) return;
        }
        return;
    }
    std::vector<uint64_t> pv(blocks_, kAll), mv(blocks_, 0);
    while (i < y.size() && j < max_columns) {
        char32_t c = next_char(y, i);
        const uint64_t* eq = masks(c);
        int h = kTopIn;
        for (size_t b = 0; b + 1 < blocks_; ++b)
            h = advance_block(eq[b], pv[b], mv[b], h, uint64_t{1} << 63);
        h = advance_block(eq[blocks_ - 1], pv[blocks_ - 1], mv[blocks_ - 1], h, last_bit_);
        score += static_cast<uint64_t>(static_cast<int64_t>(h));
        if (!on_column(++j, score)) return;
    }
}

uint64_t Pattern::prefix_distance(std::string_view y, uint64_t delta) const {
    if (n_ == 0) return 0;
    uint64_t best = n_;
    run<false>(y, saturating_add(n_, delta), [&](uint64_t, uint64_t s) {
        best = std::min(best, s);
        return true;
    });
    return best;
}

uint64_t Pattern::infix_distance(std::string_view y) const {
    if (n_ == 0) return 0;
    uint64_t best = n_;
    run<true>(y, kAll, [&](uint64_t, uint64_t s) {
        best = std::min(best, s);
        return best != 0;
    });
    return best;
}

uint64_t Pattern::levenshtein(std::string_view y) const {
    if (n_ == 0) return utf8::count_chars(y);
    uint64_t last = n_;
    run<false>(y, kAll, [&](uint64_t, uint64_t s) {
        last = s;
        return true;
    });
    return last;
}

bool Pattern::prefix_then_levenshtein(std::string_view y, uint64_t delta, uint64_t& distance,
                                      uint64_t& edit) const {
    if (n_ == 0) {
        distance = 0;
        edit = utf8::count_chars(y);
        return true;
    }
    const uint64_t limit = saturating_add(n_, delta);
    uint64_t best = n_, last = n_;
    bool dropped = false;
    run<false>(y, kAll, [&](uint64_t j, uint64_t s) {
        last = s;
        if (j <= limit) {
            best = std::min(best, s);
            if (j == limit && best > delta) {
                dropped = true;
                return false;
            }
        }
        return true;
    });
    // A name shorter than the limit ends before the test above.
    if (dropped || best > delta) return false;
    distance = best;
    edit = last;
    return true;
}

namespace {

// The plain table has (n + 1) x width cells of 8 bytes; refuse what could never be allocated.
void check_table(uint64_t n, uint64_t width) {
    uint64_t cells = 0, bytes = 0;
    bool over = n == UINT64_MAX || __builtin_mul_overflow(n + 1, width, &cells) ||
                __builtin_mul_overflow(cells, uint64_t{8}, &bytes);
    TOVRIN_CHECK(!over && bytes <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                 "edit distance table too large");
}

}  // namespace

uint64_t ped(std::string_view prefix, std::string_view string, uint64_t delta) {
    uint64_t n = utf8::count_chars(prefix), m = utf8::count_chars(string);
    check_table(n, std::min(saturating_add(saturating_add(n, 1), delta), m + 1));
    return Pattern(prefix).prefix_distance(string, delta);
}

uint64_t ied(std::string_view infix, std::string_view string) {
    check_table(utf8::count_chars(infix), utf8::count_chars(string) + 1);
    return Pattern(infix).infix_distance(string);
}

uint64_t levenshtein(std::string_view a, std::string_view b) {
    check_table(utf8::count_chars(a), utf8::count_chars(b) + 1);
    return Pattern(a).levenshtein(b);
}

}  // namespace tovrin::qgram
