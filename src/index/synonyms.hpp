// SPDX-License-Identifier: MIT
// Cutting a synonyms field at ";;;".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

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

// Replaces `names` by the names an index build takes from a row: its normalised field 0, then,
// when `use_synonyms`, its synonym list. Throws Error "synonyms not found in row {}: {}" when the
// row has no field 2.
void row_names(uint64_t row_id, std::string_view row, bool use_synonyms,
               std::vector<std::string>& names);

// Name ids are unsigned 32-bit, and 4294967295 itself is never given.
inline constexpr uint64_t kMaxNames = 4294967295u;

// Error "too many names, max 4294967295 supported".
Error too_many_names();

}  // namespace tovrin
