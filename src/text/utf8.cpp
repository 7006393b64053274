// SPDX-License-Identifier: MIT
// UTF-8 helpers.
#include "text/utf8.hpp"

#include <cstring>

namespace tovrin::utf8 {

std::u32string decode(std::string_view s) {
    std::u32string out;
    // s.size() is an upper bound, since each scalar takes at least one byte.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out.push_back(next(s, i));
    return out;
}

size_t count_chars(std::string_view s) {
    size_t n = 0;
    // Counts each byte that is not a continuation byte (10xxxxxx). For example, C3 A9 counts as 1.
    for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

std::string Utf8Error::message() const {
    // For example, a bad lead byte at index 3 gives "invalid utf-8 sequence of 1 bytes from index
    // 3".
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        auto fail = [&](std::optional<size_t> len) { return Utf8Error{start, len}; };
        auto in = [](unsigned char x, unsigned char lo, unsigned char hi) {
            return x >= lo && x <= hi;
        };
        size_t width;
        // Narrowing the second byte's range rejects overlong forms (E0 80..9F, F0 80..8F),
        // surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF). For example, ED A0 80
        // fails with length 1.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (in(b, 0xC2, 0xDF)) {
            width = 2;
        } else if (in(b, 0xE0, 0xEF)) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (in(b, 0xF0, 0xF4)) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // C0, C1, F5..FF and a stray continuation byte each fail as a lead byte with length 1.
            return fail(1);
        }
        // Text that ends inside a sequence gives no error_len. A wrong later byte gives the count
        // of bytes before it: E2 82 41 fails with length 2 at its start.
        if (start + 1 >= n) return fail(std::nullopt);
        if (!in(p[start + 1], lo, hi)) return fail(1);
        for (size_t k = 2; k < width; ++k) {
            if (start + k >= n) return fail(std::nullopt);
            if (!in(p[start + k], 0x80, 0xBF)) return fail(k);
        }
        i = start + width;
    }
    return std::nullopt;
}

}  // namespace tovrin::utf8
