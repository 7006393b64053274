// SPDX-License-Identifier: MIT
// Whether a directory's file system has room for the files a build is about to write.
#pragma once

#include <cstdint>
#include <string>

namespace tovrin {

// Throws the system's Error for ENOSPC when fewer than `bytes` are free to an unprivileged writer
// in directory `dir` ("" is the current directory). When the file system cannot be asked, it
// returns and leaves the write to report its own error.
void require_free_space(const std::string& dir, uint64_t bytes);

}  // namespace tovrin
