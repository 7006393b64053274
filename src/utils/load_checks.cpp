// SPDX-License-Identifier: MIT
// The checks of loads.
#include "utils/load_checks.hpp"

#include <cerrno>
#include <string>

#include "utils/error.hpp"

namespace tovrin::load_checks {

namespace {

// Appended to the file's name, so a FIFO named "ids" is reported as "ids is not a regular file".
constexpr std::string_view kNotRegular = " is not a regular file";

}  // namespace

void require_regular(std::string_view name, const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) throw os_error(ENODEV);
    // Every other non-regular type lands here, not only devices, FIFOs and sockets.
    throw Error(std::string(name) + std::string(kNotRegular));
}

}  // namespace tovrin::load_checks
