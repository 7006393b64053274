// SPDX-License-Identifier: MIT
// The one exception boundary between C++ and Python.
#pragma once

#include <Python.h>

#include <string>
#include <type_traits>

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

// Takes the pending Python error and keeps it for the caller of the current call, which then
// fails with it whatever the call returns. For errors that must not be swallowed
// (KeyboardInterrupt, SystemExit) raised by Python code that a call runs for its own ends, like a
// logging handler. The first error kept wins; a later one is dropped.
void keep_error_for_caller() noexcept;

namespace detail {
// The number of threads that keep an error; used under the interpreter lock, it spares the
// common path a thread-local lookup.
extern int threads_keeping_error;
// Restores this thread's kept error as the Python error, in place of any error already set;
// false when this thread keeps none.
bool restore_kept_error() noexcept;

template <typename R, typename F>
R guarded(F&& body, R failed) noexcept {
    R result;
    try {
        result = body();
    } catch (...) {
        set_error_from_current_exception();
        result = failed;
    }
    if (threads_keeping_error != 0 && restore_kept_error()) [[unlikely]] {
        if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(result);
        return failed;
    }
    return result;
}
}  // namespace detail

// Every function, method and slot Python can call runs its body through one of these.
template <typename F>
PyObject* guard(F&& body) noexcept {
    return detail::guarded<PyObject*>(body, nullptr);
}

template <typename F>
int guard_int(F&& body) noexcept {
    return detail::guarded<int>(body, -1);
}

template <typename F>
Py_ssize_t guard_ssize(F&& body) noexcept {
    return detail::guarded<Py_ssize_t>(body, -1);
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
