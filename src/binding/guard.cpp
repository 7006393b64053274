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

std::string type_name(PyObject* obj) {
    PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return std::string(s, static_cast<size_t>(n));
}

}  // namespace tovrin::py
