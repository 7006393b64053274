// SPDX-License-Identifier: MIT
// Exception translation at the boundary.
#include "binding/guard.hpp"

#include <exception>
#include <new>
#include <string>

#include "utils/error.hpp"

namespace tovrin::py {

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "tovrin.PanicException",
            "A fault inside tovrin (for example inconsistent index files). It derives from "
            "BaseException so that it is not mistaken for an ordinary error.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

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
