// SPDX-License-Identifier: MIT
// Validity of UTF-8 text 32 bytes at a time with AVX2: the lookup algorithm of Keiser and Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte" (2021). It only answers valid or not;
// the scalar validator finds the exact position of an error.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/utf8.hpp"

namespace tovrin::utf8 {

namespace {

// Error classes of a (previous byte, byte) pair, as bits.
constexpr uint8_t kTooShort = 1 << 0;   // a lead byte not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 followed by 90..BF, or F5..FF
constexpr uint8_t kSurrogate = 1 << 4;  // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0 or C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 followed by 80..8F
constexpr uint8_t kTwoConts = 1 << 7;   // two continuations in a row (checked against the position)
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i lookup16(__m256i index, const uint8_t (&t)[16]) {
    __m256i table =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    return _mm256_shuffle_epi8(table, index);
}

// `input` shifted right by N bytes across the 256-bit boundary, the missing bytes from `prev`.
template <int N>
__attribute__((target("avx2"))) inline __m256i prev_bytes(__m256i input, __m256i prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

constexpr uint8_t kByte1High[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};

constexpr uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};

constexpr uint8_t kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

struct State {
    __m256i error;
    __m256i prev_input;
    __m256i prev_incomplete;
};

__attribute__((target("avx2"))) inline void check_block(State& s, __m256i input) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    if (_mm256_movemask_epi8(input) == 0) {
        // ASCII block: only a sequence left open by the previous block can be wrong.
        s.error = _mm256_or_si256(s.error, s.prev_incomplete);
        s.prev_incomplete = _mm256_setzero_si256();
        s.prev_input = input;
        return;
    }
    __m256i prev1 = prev_bytes<1>(input, s.prev_input);
    __m256i b1h = lookup16(_mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble), kByte1High);
    __m256i b1l = lookup16(_mm256_and_si256(prev1, low_nibble), kByte1Low);
    __m256i b2h = lookup16(_mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble), kByte2High);
    __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // Third and fourth bytes of 3- and 4-byte sequences must be continuations, and only those.
    __m256i prev2 = prev_bytes<2>(input, s.prev_input);
    __m256i prev3 = prev_bytes<3>(input, s.prev_input);
    __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m256i must23 =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23, special));
    // The last bytes of the block that open a sequence still needing bytes.
    const __m256i max_value =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    s.prev_incomplete = _mm256_subs_epu8(input, max_value);
    s.prev_input = input;
}

__attribute__((target("avx2"))) bool valid_avx2(const unsigned char* p, size_t n) {
    State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        check_block(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        // Check now and then so a bad file fails early.
        if ((i & 0xFFFF) == 0 && !_mm256_testz_si256(s.error, s.error)) return false;
    }
    if (i < n) {
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        check_block(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    s.error = _mm256_or_si256(s.error, s.prev_incomplete);
    return _mm256_testz_si256(s.error, s.error);
}

// One pass over the rows: validates and records the start of every row after the first.
__attribute__((target("avx2"))) bool scan_rows_avx2(const char* text, size_t n, uint64_t base,
                                                    std::vector<uint64_t>& starts) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i newline = _mm256_set1_epi8('\n');
    // Row starts go to a raw cursor with room for a whole block, so the loop has no size checks.
    size_t count = starts.size();
    starts.resize(std::max<size_t>(starts.capacity(), count + 64));
    uint64_t* out = starts.data() + count;
    uint64_t* limit = starts.data() + starts.size() - 32;
    auto record = [&](uint32_t mask, size_t at) {
        if (out > limit) {
            size_t used = static_cast<size_t>(out - starts.data());
            starts.resize(starts.size() * 2);
            out = starts.data() + used;
            limit = starts.data() + starts.size() - 32;
        }
        while (mask != 0) {
            *out++ = base + at + static_cast<uint64_t>(__builtin_ctz(mask)) + 1;
            mask &= mask - 1;
        }
    };
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        check_block(s, block);
        record(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, newline))), i);
        if ((i & 0xFFFF) == 0 && !_mm256_testz_si256(s.error, s.error)) {
            starts.resize(static_cast<size_t>(out - starts.data()));
            return false;
        }
    }
    if (i < n) {
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        __m256i block = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
        check_block(s, block);
        // The zero padding holds no "\n".
        record(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, newline))), i);
    }
    starts.resize(static_cast<size_t>(out - starts.data()));
    s.error = _mm256_or_si256(s.error, s.prev_incomplete);
    return _mm256_testz_si256(s.error, s.error);
}

}  // namespace

bool scan_rows(std::string_view text, uint64_t base, std::vector<uint64_t>& starts) {
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return scan_rows_avx2(text.data(), text.size(), base, starts);
    if (validate(text)) return false;
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        starts.push_back(base + at + 1);
    return true;
}

bool is_valid_fast(std::string_view s) {
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return valid_avx2(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return !validate(s).has_value();
}

}  // namespace tovrin::utf8
