// SPDX-License-Identifier: MIT
// Cutting a synonyms field at ";;;".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

inline constexpr std::string_view kSynonymSeparator = ";;;";

// Calls f(piece) for every piece of `field` cut at non-overlapping ";;;" from the left; the text
// after the last separator is a piece even when empty, and an empty field is one empty piece.
template <typename F>
void for_each_synonym(std::string_view field, F&& f) {
    size_t start = 0;
    while (true) {
        size_t at = field.find(kSynonymSeparator, start);
        if (at == std::string_view::npos) {
            f(field.substr(start));
            return;
        }
        f(field.substr(start, at - start));
        start = at + kSynonymSeparator.size();
    }
}

// Appends the normalised form of every piece of `field` to `names`.
void split_synonyms(std::string_view field, std::vector<std::string>& names);

}  // namespace tovrin
