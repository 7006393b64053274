// SPDX-License-Identifier: MIT
// The one exception boundary between C++ and Python.
#pragma once

#include <Python.h>

#include <string>

#include "binding/ref.hpp"

namespace tovrin::py {

// Thrown after a C API call has set the Python error; the guard passes it through unchanged.
struct PyErrAlreadySet {};

// The exception raised for faults: a subclass of BaseException, so `except Exception` does not
// swallow it. On first use it is looked up as `PanicException` of the package `tovrin`, or made
// here when the package has none; kept for the life of the process (borrowed reference). Leaves
// any pending Python error as it found it; null only when the class could not be made.
PyObject* panic_exception_type();

// Sets the Python error that stands for the exception being handled. Call only inside a catch.
void set_error_from_current_exception() noexcept;

// Every function, method and slot Python can call runs its body through one of these.
template <typename F>
PyObject* guard(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <typename F>
int guard_int(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <typename F>
Py_ssize_t guard_ssize(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// Throws PyErrAlreadySet when `p` is null (the call that returned it set the error).
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PyErrAlreadySet{};
    return p;
}
inline PyRef check_ref(PyObject* p) { return PyRef::steal(check(p)); }
inline void check_status(int status) {
    if (status < 0) throw PyErrAlreadySet{};
}

// Sets `type` with `message` and throws PyErrAlreadySet.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The UTF-8 text of a `str` object; `fallback` (with any pending error cleared) for anything else.
std::string text_of(PyObject* obj, const char* fallback);

// The `__name__` of an object's type, for messages.
std::string type_name(PyObject* obj);

}  // namespace tovrin::py
