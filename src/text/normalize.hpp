// SPDX-License-Identifier: MIT
// The one name normalisation used for names and queries.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

// Transliterates valid UTF-8 `text` to ASCII and lower-cases the result; when the transliteration
// is empty the input itself is lower-cased by full Unicode rules. Empty exactly when `text` is.
std::string normalize(std::string_view text);

}  // namespace tovrin
