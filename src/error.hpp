// SPDX-License-Identifier: MIT
// The two kinds of failure the core throws: Error (reported as RuntimeError) and Panic (a fault).
#pragma once

#include <stdexcept>
#include <string>

namespace tovrin {

// A failure of our own making; Python sees RuntimeError with exactly this message.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A fault: a broken invariant or a read outside inconsistent index files. Python sees the panic
// exception, never a crash.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message);

// The operating system's description of `errnum`, then " (os error N)".
Error os_error(int errnum);

}  // namespace tovrin

#define TOVRIN_CHECK(cond, message)            \
    do {                                       \
        if (!(cond)) ::tovrin::panic(message); \
    } while (0)
