// SPDX-License-Identifier: MIT
// UTF-8 decoding of text already known to be valid, and strict validation with exact error
// positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::utf8 {

// Decodes the scalar value starting at s[i] and advances i past it. `s` must be valid UTF-8.
inline char32_t next(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    auto c = [&](size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
    };
    char32_t cp;
    if (b < 0xE0) {
        cp = (static_cast<char32_t>(b & 0x1F) << 6) | c(1);
        i += 2;
    } else if (b < 0xF0) {
        cp = (static_cast<char32_t>(b & 0x0F) << 12) | (c(1) << 6) | c(2);
        i += 3;
    } else {
        cp = (static_cast<char32_t>(b & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
        i += 4;
    }
    return cp;
}

// Length in bytes of the sequence that starts with lead byte `b` (valid text only).
inline size_t seq_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The scalar values of valid UTF-8 text.
std::u32string decode(std::string_view s);

// Number of scalar values in valid UTF-8 text.
size_t count_chars(std::string_view s);

// Where strict validation failed: `valid_up_to` bytes are valid; `error_len` is the length of the
// invalid sequence (1 to 3), or absent when the text ends inside a sequence that is valid so far.
struct Utf8Error {
    size_t valid_up_to;
    std::optional<size_t> error_len;
    std::string message() const;
};

// Strict validation (no overlong forms, surrogates or values above U+10FFFF). Absent when valid.
std::optional<Utf8Error> validate(std::string_view s);

// The instruction sets of the block scans below; the best one the processor has is the default.
enum class ScanKernel { Scalar, Avx2, Avx512 };
bool kernel_supported(ScanKernel kernel);
ScanKernel best_kernel();

// Validates `text` and appends `base` + 1 + the position of every "\n" in it to `starts`: the
// offsets of the rows that follow the first. Returns false, with `starts` in any state, when the
// text is not valid.
bool scan_rows(std::string_view text, uint64_t base, std::vector<uint64_t>& starts,
               ScanKernel kernel = best_kernel());

}  // namespace tovrin::utf8
