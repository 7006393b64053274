// SPDX-License-Identifier: MIT
// The free-space check before a build writes its largest files.
#include "store/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "error.hpp"

namespace tovrin {

void require_free_space(const std::string& dir, uint64_t bytes) {
    struct statvfs fs;
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return;
    uint64_t free_bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bavail),
                               static_cast<uint64_t>(fs.f_frsize), &free_bytes))
        free_bytes = UINT64_MAX;
    if (bytes > free_bytes) throw os_error(ENOSPC);
}

}  // namespace tovrin
