// SPDX-License-Identifier: MIT
// Name normalisation: transliteration to ASCII, then lower-casing.
#include "text/normalize.hpp"

#include <algorithm>
#include <cstring>

#include "text/translit_table.hpp"
#include "text/utf8.hpp"

namespace tovrin {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline char ascii_lower(unsigned char b) {
    return static_cast<char>(b + (static_cast<unsigned char>(b - 'A') < 26u ? 32 : 0));
}

// Length of the leading run of ASCII bytes, eight at a time.
size_t ascii_prefix(const unsigned char* s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & kHighBits) break;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

// Written without early exit so that the compiler vectorises it.
void lower_ascii(char* out, const unsigned char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = ascii_lower(s[i]);
}

// The lower-cased transliteration of `text` (the table holds transliterations lower-cased), built
// in a stack buffer, or on the heap for long text, so that the result gets its exact size. Room for
// a whole piece plus the fixed-size copy of a short one is ensured before each character.
std::string transliterate(std::string_view text) {
    constexpr size_t kRoom = translit::kMaxPiece + translit::kPoolPadding;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    char stack[512];
    std::string heap;
    char* buf = stack;
    size_t cap = sizeof stack, w = 0, i = 0;
    while (i < n) {
        if (cap - w < kRoom) {
            if (buf == stack) heap.assign(stack, w);
            heap.resize(2 * cap);
            buf = heap.data();
            cap = heap.size();
        }
        unsigned char b = s[i];
        if (b < 0x80) {
            buf[w++] = ascii_lower(b);
            ++i;
            continue;
        }
        if (utf8::seq_len(b) > n - i) break;  // cut sequence (not valid UTF-8): no transliteration
        std::string_view piece = translit::lower_transliteration(utf8::next(text, i));
        if (piece.size() <= translit::kPoolPadding)
            std::memcpy(buf + w, piece.data(), translit::kPoolPadding);  // one move, no call
        else
            std::memcpy(buf + w, piece.data(), piece.size());
        w += piece.size();
    }
    return std::string(buf, w);
}

}  // namespace

namespace translit {

void lower_by_table(std::string_view text, std::span<const LowerCase> table, const char* pool,
                    std::string& out) {
    if (table.empty()) {
        out.append(text);
        return;
    }
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        if (utf8::seq_len(static_cast<unsigned char>(text[i])) > text.size() - i) {
            out.append(text.substr(at));  // cut sequence (not valid UTF-8): kept as it is
            return;
        }
        char32_t cp = utf8::next(text, i);
        auto it = std::lower_bound(table.begin(), table.end(), cp,
                                   [](const LowerCase& e, char32_t c) { return e.cp < c; });
        if (it != table.end() && it->cp == cp)
            out.append(pool + it->offset, it->length);
        else
            out.append(text.substr(at, i - at));
    }
}

}  // namespace translit

std::string normalize(std::string_view text) {
    std::string out;
    const size_t n = text.size();
    if (n == 0) return out;  // without a look at the tables
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());

    // Most names are ASCII: the result is the input with A-Z lower-cased.
    if (ascii_prefix(s, n) == n) {
        out.resize(n);
        lower_ascii(out.data(), s, n);
        return out;
    }

    out = transliterate(text);
    if (!out.empty()) return out;

    // No character has a transliteration (so none is ASCII): lower-case the input itself.
    translit::lower_by_table(text, {translit::kLower, translit::kLowerCount}, translit::kLowerPool,
                             out);
    return out;
}

}  // namespace tovrin
