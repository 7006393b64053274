// SPDX-License-Identifier: MIT
// Name normalisation: transliteration to ASCII, then lower-casing.
#include "utils/normalize.hpp"

#include <algorithm>
#include <cstring>

#include "utils/translit_table.hpp"
#include "utils/utf8.hpp"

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
    if (n == 0) return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());

    // Most names are ASCII: the result is the input with A-Z lower-cased.
    out.resize(n);
    const size_t ascii = ascii_prefix(s, n);
    lower_ascii(out.data(), s, ascii);
    if (ascii == n) return out;

    // The lower-cased transliteration, built on the ASCII prefix already in place (the table
    // holds transliterations lower-cased).
    out.resize(ascii);
    size_t i = ascii;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(ascii_lower(b));
            ++i;
            continue;
        }
        if (utf8::seq_len(b) > n - i) break;  // cut sequence (not valid UTF-8): no transliteration
        out.append(translit::lower_transliteration(utf8::next(text, i)));
    }
    if (!out.empty()) return out;

    // No character has a transliteration (so none is ASCII): lower-case the input itself.
    translit::lower_by_table(text, {translit::kLower, translit::kLowerCount}, translit::kLowerPool,
                             out);
    return out;
}

}  // namespace tovrin
