// SPDX-License-Identifier: MIT
// Exception translation at the boundary.
#include "binding/guard.hpp"

#include <exception>
#include <new>
#include <string>

#include "error.hpp"

namespace tovrin::py {

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // PyErr_Fetch: the limited API of 3.10
#endif

namespace {

// The package's own class, so that `except tovrin.PanicException` works and instances pickle. While
// the package imports this module, the import returns the partly initialised package, which defines
// the class before it imports us. Null, with no Python error left set, when there is none.
PyObject* package_panic_exception_type() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef package = PyRef::steal(PyImport_ImportModule("tovrin"));
    PyRef found;
    if (package) found = PyRef::steal(PyObject_GetAttrString(package.get(), "PanicException"));
    if (found && PyObject_IsSubclass(found.get(), PyExc_BaseException) != 1) found = PyRef();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return found.release();
}

// Per thread: a logging handler may release the lock, and another thread's call must not take
// this one's error.
thread_local PyObject* kept_type = nullptr;
thread_local PyObject* kept_value = nullptr;
thread_local PyObject* kept_traceback = nullptr;

}  // namespace

namespace detail {

int threads_keeping_error = 0;

bool restore_kept_error() noexcept {
    if (kept_type == nullptr) return false;
    PyErr_Restore(kept_type, kept_value, kept_traceback);
    kept_type = kept_value = kept_traceback = nullptr;
    --threads_keeping_error;
    return true;
}

}  // namespace detail

void keep_error_for_caller() noexcept {
    if (kept_type != nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
    if (kept_type != nullptr) ++detail::threads_keeping_error;
}

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = package_panic_exception_type();
    if (type == nullptr) {
        PyObject *pending, *value, *traceback;
        PyErr_Fetch(&pending, &value, &traceback);
        type = PyErr_NewExceptionWithDoc(
            "tovrin.PanicException",
            "A fault inside tovrin (for example inconsistent index files). It derives from "
            "BaseException so that it is not mistaken for an ordinary error.",
            PyExc_BaseException, nullptr);
        PyErr_Clear();
        PyErr_Restore(pending, value, traceback);
    }
    return type;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator not set");
    } catch (const tovrin::Error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyObject* type = panic_exception_type();
        PyErr_SetString(type ? type : PyExc_SystemError, e.what());
    } catch (...) {
        PyObject* type = panic_exception_type();
        PyErr_SetString(type ? type : PyExc_SystemError, "unknown fault");
    }
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrAlreadySet{};
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

std::string text_of(PyObject* obj, const char* fallback) {
    if (obj != nullptr && PyUnicode_Check(obj)) {
        Py_ssize_t n;
        if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n))
            return std::string(s, static_cast<size_t>(n));
    }
    PyErr_Clear();
    return fallback;
}

std::string type_name(PyObject* obj) {
    PyRef name =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    return text_of(name.get(), "object");
}

}  // namespace tovrin::py
