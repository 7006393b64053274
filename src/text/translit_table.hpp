// SPDX-License-Identifier: MIT
// The generated transliteration and lower-case tables behind normalize, and their lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovrin::translit {

// A full lower-case mapping: `length` bytes of UTF-8 at `offset` of a lower-case pool.
struct LowerCase {
    char32_t cp;
    uint32_t offset;
    uint32_t length;
};

// Bounds the generated tables meet (the generator checks them with static_assert).
inline constexpr size_t kMaxPiece = 64;     // longest transliteration of one code point
inline constexpr size_t kPoolPadding = 16;  // readable bytes after the last piece of kPool

// Defined in the generated translit_table.cpp (tools/gen_translit.py).
extern const uint16_t kBlockIndex[0x110000 >> 8];  // code point >> 8 -> block of kEntries
extern const uint32_t kEntries[];                  // per code point: pool offset << 8 | length
extern const char kPool[];                         // lower-cased transliterations, ASCII
extern const size_t kLowerCount;
extern const LowerCase kLower[];  // sorted by cp: the untransliterable characters with a lower case
extern const char kLowerPool[];

// The lower-cased transliteration of a non-ASCII code point; empty when it has none (also for
// values beyond U+10FFFF). The view always lies in kPool, so kPoolPadding bytes from its start
// may be read.
inline std::string_view lower_transliteration(char32_t cp) {
    if (cp >= 0x110000) return {kPool, 0};
    uint32_t e = kEntries[(static_cast<size_t>(kBlockIndex[cp >> 8]) << 8) | (cp & 0xFF)];
    return {kPool + (e >> 8), e & 0xFF};
}

// Appends `text` to `out` with every character found in `table` (sorted by cp) replaced by its
// mapping in `pool`. Used for text no character of which has a transliteration.
void lower_by_table(std::string_view text, std::span<const LowerCase> table, const char* pool,
                    std::string& out);

}  // namespace tovrin::translit
