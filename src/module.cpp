// SPDX-License-Identifier: MIT
// PyInit__internal: the module entry, the logging bridge and the registration of every name.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "binding/guard.hpp"
#include "data/py_index_data.hpp"
#include "log/py_bridge.hpp"
#include "mapping/py_mapping.hpp"
#include "prefix/py_prefix_index.hpp"
#include "qgram/py_qgram_index.hpp"
#include "text/py_normalize.hpp"

namespace tovrin::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that imported the module first; the module is never shared with another.
std::atomic<int64_t> g_interpreter{-1};
// The module once its body has succeeded; later imports in this interpreter get it again.
PyObject* g_module = nullptr;

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
void add_attribute(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet{};
        PyErr_Clear();
        all = check_ref(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    PyRef n = check_ref(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), n.get()));
    check_status(PyObject_SetAttrString(module, name, value));
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
// Replaces the pending exception by RuntimeError "An error occurred while initializing class
// <name>" whose cause is the original.
[[noreturn]] void raise_class_init_error(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string message = std::string("An error occurred while initializing class ") + name;
    PyRef err = check_ref(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
    if (value != nullptr) PyException_SetCause(err.get(), value);  // steals value
    PyErr_SetObject(PyExc_RuntimeError, err.get());
    throw PyErrAlreadySet{};
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

struct ClassEntry {
    const char* name;
    PyObject* (*type)();
};

void add_class(PyObject* module, const ClassEntry& entry) {
    PyObject* type = nullptr;
    try {
        type = entry.type();
    } catch (const PyErrAlreadySet&) {
        raise_class_init_error(entry.name);
    }
    add_attribute(module, entry.name, type);
}

void add_function(PyObject* module, PyMethodDef* def) {
    PyRef module_name = check_ref(PyModule_GetNameObject(module));
    PyRef fn = check_ref(PyCFunction_NewEx(def, module, module_name.get()));
    add_attribute(module, def->ml_name, fn.get());
}

void module_body(PyObject* module) {
    install_log_bridge();
    const ClassEntry classes[] = {
        {"QGramIndex", qgram_index_type},
        {"PrefixIndex", prefix_index_type},
        {"IndexData", index_data_type},
        {"Mapping", mapping_type},
    };
    for (const ClassEntry& c : classes) add_class(module, c);
    PyMethodDef* functions[] = {normalize_def(), ied_def(), ped_def()};
    for (PyMethodDef* f : functions) add_function(module, f);
}

PyObject* init() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (interp == nullptr) throw PyErrAlreadySet{};
    int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) throw PyErrAlreadySet{};
    int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
        raise(PyExc_ImportError,
              "tovrin._internal can be imported in one interpreter per process only");
    if (g_module != nullptr) return PyRef::borrow(g_module).release();
    PyRef module = check_ref(PyModule_Create(&g_module_def));
    module_body(module.get());
    g_module = PyRef::borrow(module.get()).release();
    return module.release();
}

}  // namespace

}  // namespace tovrin::py

PyMODINIT_FUNC PyInit__internal() {
    return tovrin::py::guard([] { return tovrin::py::init(); });
}
