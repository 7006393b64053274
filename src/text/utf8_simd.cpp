// SPDX-License-Identifier: MIT
// UTF-8 validity and row starts, a block of 32 (AVX2) or 64 (AVX-512) bytes at a time: the lookup
// algorithm of Keiser and Lemire, "Validating UTF-8 In Less Than One Instruction Per Byte" (2021).
// It only answers valid or not; the scalar validator finds the exact position of an error.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "text/utf8.hpp"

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

// Indexed by the high nibble of the previous byte, its low nibble, and the high nibble of the byte.
alignas(16) constexpr uint8_t kByte1High[16] = {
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

alignas(16) constexpr uint8_t kByte1Low[16] = {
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

alignas(16) constexpr uint8_t kByte2High[16] = {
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

const __m128i* table(const uint8_t (&t)[16]) { return reinterpret_cast<const __m128i*>(t); }

}  // namespace

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
namespace {

constexpr size_t kBlock = 32;
using Vec = __m256i;

struct State {
    Vec error = _mm256_setzero_si256();
    Vec prev_input = _mm256_setzero_si256();
    Vec prev_incomplete = _mm256_setzero_si256();
};

Vec load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }

Vec lookup16(Vec index, const uint8_t (&t)[16]) {
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_load_si128(table(t))), index);
}

// `input` shifted right by N bytes across the lanes, the missing bytes from `prev`.
template <int N>
Vec prev_bytes(Vec input, Vec prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

void check_block(State& s, Vec input) {
    if (_mm256_movemask_epi8(input) == 0) {
        // ASCII block: only a sequence left open by the previous block can be wrong.
        s.error = _mm256_or_si256(s.error, s.prev_incomplete);
        s.prev_incomplete = _mm256_setzero_si256();
        s.prev_input = input;
        return;
    }
    const Vec low_nibble = _mm256_set1_epi8(0x0F);
    Vec prev1 = prev_bytes<1>(input, s.prev_input);
    Vec b1h = lookup16(_mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble), kByte1High);
    Vec b1l = lookup16(_mm256_and_si256(prev1, low_nibble), kByte1Low);
    Vec b2h = lookup16(_mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble), kByte2High);
    Vec special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // Third and fourth bytes of 3- and 4-byte sequences must be continuations, and only those.
    Vec third = _mm256_subs_epu8(prev_bytes<2>(input, s.prev_input),
                                 _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    Vec fourth = _mm256_subs_epu8(prev_bytes<3>(input, s.prev_input),
                                  _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    Vec must23 =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23, special));
    // The last bytes of the block that open a sequence still needing bytes.
    const Vec max_value =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    s.prev_incomplete = _mm256_subs_epu8(input, max_value);
    s.prev_input = input;
}

uint64_t newline_mask(Vec block) {
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\n'))));
}

bool has_error(const State& s, bool finished) {
    Vec e = finished ? _mm256_or_si256(s.error, s.prev_incomplete) : s.error;
    return !_mm256_testz_si256(e, e);
}

#include "text/utf8_scan_loop.inc"

}  // namespace
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw")
namespace avx512 {
namespace {

constexpr size_t kBlock = 64;
using Vec = __m512i;

struct State {
    Vec error = _mm512_setzero_si512();
    Vec prev_input = _mm512_setzero_si512();
    Vec prev_incomplete = _mm512_setzero_si512();
};

Vec load(const unsigned char* p) { return _mm512_loadu_si512(p); }

// The 16-byte tables repeated in every lane.
struct Wide {
    alignas(64) uint8_t bytes[64];
};
constexpr Wide widen(const uint8_t (&t)[16]) {
    Wide w{};
    for (int i = 0; i < 64; ++i) w.bytes[i] = t[i % 16];
    return w;
}
constexpr Wide kByte1HighWide = widen(kByte1High);
constexpr Wide kByte1LowWide = widen(kByte1Low);
constexpr Wide kByte2HighWide = widen(kByte2High);

Vec lookup16(Vec index, const Wide& t) {
    return _mm512_shuffle_epi8(_mm512_load_si512(t.bytes), index);
}

// `input` shifted right by N bytes across the lanes, the missing bytes from `prev`: each lane
// is joined with the lane before it (the first with the last lane of `prev`).
template <int N>
Vec prev_bytes(Vec input, Vec prev) {
    const Vec lanes_before = _mm512_setr_epi64(6, 7, 8, 9, 10, 11, 12, 13);
    return _mm512_alignr_epi8(input, _mm512_permutex2var_epi64(prev, lanes_before, input), 16 - N);
}

void check_block(State& s, Vec input) {
    if (_mm512_movepi8_mask(input) == 0) {
        s.error = _mm512_or_si512(s.error, s.prev_incomplete);
        s.prev_incomplete = _mm512_setzero_si512();
        s.prev_input = input;
        return;
    }
    const Vec low_nibble = _mm512_set1_epi8(0x0F);
    Vec prev1 = prev_bytes<1>(input, s.prev_input);
    Vec b1h = lookup16(_mm512_and_si512(_mm512_srli_epi16(prev1, 4), low_nibble), kByte1HighWide);
    Vec b1l = lookup16(_mm512_and_si512(prev1, low_nibble), kByte1LowWide);
    Vec b2h = lookup16(_mm512_and_si512(_mm512_srli_epi16(input, 4), low_nibble), kByte2HighWide);
    Vec special = _mm512_and_si512(_mm512_and_si512(b1h, b1l), b2h);
    Vec third = _mm512_subs_epu8(prev_bytes<2>(input, s.prev_input),
                                 _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    Vec fourth = _mm512_subs_epu8(prev_bytes<3>(input, s.prev_input),
                                  _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    Vec must23 =
        _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(static_cast<char>(0x80)));
    s.error = _mm512_or_si512(s.error, _mm512_xor_si512(must23, special));
    alignas(64) static constexpr uint8_t kMaxValue[64] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,    0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,    0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,    0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,    0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};
    s.prev_incomplete = _mm512_subs_epu8(input, _mm512_load_si512(kMaxValue));
    s.prev_input = input;
}

uint64_t newline_mask(Vec block) { return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\n')); }

bool has_error(const State& s, bool finished) {
    Vec e = finished ? _mm512_or_si512(s.error, s.prev_incomplete) : s.error;
    return _mm512_test_epi64_mask(e, e) != 0;
}

#include "text/utf8_scan_loop.inc"

}  // namespace
}  // namespace avx512
#pragma GCC pop_options

namespace {

bool scan_scalar(std::string_view text, uint64_t base, std::vector<uint64_t>& starts) {
    if (validate(text)) return false;
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        starts.push_back(base + at + 1);
    return true;
}

bool scan_with(ScanKernel kernel, std::string_view text, uint64_t base,
               std::vector<uint64_t>& starts) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    switch (kernel) {
        case ScanKernel::Avx512:
            return avx512::scan(p, text.size(), base, starts);
        case ScanKernel::Avx2:
            return avx2::scan(p, text.size(), base, starts);
        default:
            return scan_scalar(text, base, starts);
    }
}

}  // namespace

bool kernel_supported(ScanKernel kernel) {
    switch (kernel) {
        case ScanKernel::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        case ScanKernel::Avx2:
            return __builtin_cpu_supports("avx2");
        default:
            return true;
    }
}

ScanKernel best_kernel() {
    static const ScanKernel best = kernel_supported(ScanKernel::Avx512) ? ScanKernel::Avx512
                                   : kernel_supported(ScanKernel::Avx2) ? ScanKernel::Avx2
                                                                        : ScanKernel::Scalar;
    return best;
}

bool scan_rows(std::string_view text, uint64_t base, std::vector<uint64_t>& starts,
               ScanKernel kernel) {
    return scan_with(kernel, text, base, starts);
}

}  // namespace tovrin::utf8
