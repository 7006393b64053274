// SPDX-License-Identifier: MIT
// White space and the words of a name or query.
#pragma once

#include <string_view>

#include "text/utf8.hpp"

namespace tovrin {

// The 25 characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Calls f(word) for every maximal run of non-white-space characters of valid UTF-8 `text`, in
// order, repeats included; empty runs are never reported.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
    size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        size_t at = i;
        auto b = static_cast<unsigned char>(text[i]);
        bool ws;
        if (b < 0x80) {
            ++i;
            ws = (b >= 0x09 && b <= 0x0D) || b == 0x20;
        } else {
            ws = is_white_space(utf8::next(text, i));
        }
        if (ws) {
            if (in_word) f(text.substr(start, at - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = at;
        }
    }
    if (in_word) f(text.substr(start));
}

}  // namespace tovrin
