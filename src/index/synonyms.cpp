// SPDX-License-Identifier: MIT
// The synonym splitter.
#include "index/synonyms.hpp"

#include "data/index_data.hpp"
#include "text/normalize.hpp"

namespace tovrin {

void split_synonyms(std::string_view field, std::vector<std::string>& names) {
    for_each_synonym(field, [&](std::string_view piece) { names.push_back(normalize(piece)); });
}

// The vector is cleared first, so callers can reuse it per row. A row whose field 2 is "a;;;b"
// yields its normalised field 0, then the normalised forms of "a" and "b". An empty field 2 adds
// one empty-piece name.
void row_names(uint64_t row_id, std::string_view row, bool use_synonyms,
               std::vector<std::string>& names) {
    names.clear();
    names.push_back(normalize(first_field(row)));
    if (!use_synonyms) return;
    auto synonyms = field(row, 2);
    if (!synonyms)
        throw Error("synonyms not found in row " + std::to_string(row_id) + ": " +
                    std::string(row));
    split_synonyms(*synonyms, names);
}

Error too_many_names() {
    return Error("too many names, max " + std::to_string(kMaxNames) + " supported");
}

}  // namespace tovrin
