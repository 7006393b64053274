// SPDX-License-Identifier: MIT
// The synonym splitter.
#include "utils/synonyms.hpp"

#include "utils/normalize.hpp"

namespace tovrin {

void split_synonyms(std::string_view field, std::vector<std::string>& names) {
    for_each_synonym(field, [&](std::string_view piece) { names.push_back(normalize(piece)); });
}

}  // namespace tovrin
