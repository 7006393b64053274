// SPDX-License-Identifier: MIT
// Building the four files of a prefix index from a data file.
#pragma once

#include <cstdint>
#include <string>

#include "prefix/files.hpp"

namespace tovrin::prefix {

// Reads every row of `data_file` and writes index.id-to-index, index.lengths, index.data and
// index.offsets into the existing directory `index_dir`. The files replace earlier ones only when
// all four are written; on any failure the earlier files are left as they were. Throws Error for
// an invalid data file, a missing directory or a failed write (the system's description),
// "synonyms not found in row {}: {}" and "too many names, max 4294967295 supported".
void build(const std::string& data_file, const std::string& index_dir, bool use_synonyms);

// As build(), failing as at the name limit once `name_limit` names are numbered; for tests.
void build_with_name_limit(const std::string& data_file, const std::string& index_dir,
                           bool use_synonyms, uint64_t name_limit);

}  // namespace tovrin::prefix
