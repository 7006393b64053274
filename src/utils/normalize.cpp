// SPDX-License-Identifier: MIT
// TEMPORARY: ASCII lower-casing only, until the generated transliteration table lands.
#include "utils/normalize.hpp"

namespace tovrin {

std::string normalize(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tovrin
