// SPDX-License-Identifier: MIT
// What a load checks of a file before it reads it.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace tovrin::load_checks {

// Throws Error for an index file `name` whose status `st` is not a regular file's: "{name} is not
// a regular file" for a device, FIFO or socket, and the system's description "No such device (os
// error 19)" for a directory, as mapping one gives.
void require_regular(std::string_view name, const struct ::stat& st);

}  // namespace tovrin::load_checks
