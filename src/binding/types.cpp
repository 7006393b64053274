// SPDX-License-Identifier: MIT
// Heap type helpers.
#include "binding/types.hpp"

#include <string>

namespace tovrin::py {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guard([&]() -> PyObject* {
        PyRef name =
            PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        raise(PyExc_TypeError, "No constructor defined for " + text_of(name.get(), "object"));
    });
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
PyObject* get_or_make_type(PyObject*& cache, PyType_Spec* spec) {
    if (cache != nullptr) return cache;
    // Our classes carry bare names, for which the interpreter warns that the type has no
    // __module__; that is deliberate, so the warning is silenced while the type is made and
    // __module__ is then set to "builtins", where a bare name places a type.
    PyRef warnings = check_ref(PyImport_ImportModule("warnings"));
    PyRef context = check_ref(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    check_ref(PyObject_CallMethod(context.get(), "__enter__", nullptr));
    PyRef type;
    if (PyRef ignored = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO",
                                                         "ignore", PyExc_DeprecationWarning)))
        type = PyRef::steal(PyType_FromSpec(spec));
    PyObject *err_type, *err_value, *err_tb;
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    PyRef exited = PyRef::steal(
        PyObject_CallMethod(context.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (err_type != nullptr) {
        PyErr_Restore(err_type, err_value, err_tb);
        throw PyErrAlreadySet{};
    }
    if (!exited) throw PyErrAlreadySet{};
    check_status(PyObject_SetAttrString(type.get(), "__module__",
                                        PyRef::steal(PyUnicode_FromString("builtins")).get()));
    cache = type.release();
    return cache;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace tovrin::py
