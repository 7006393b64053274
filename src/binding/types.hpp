// SPDX-License-Identifier: MIT
// Heap types made from specs, with instances that embed one C++ value.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "binding/borrow.hpp"
#include "binding/guard.hpp"

namespace tovrin::py {

// Instance layout of every class: the object header, the borrow flag, then the C++ value.
template <typename T>
struct Instance {
    PyObject_HEAD BorrowFlag borrow;
    T value;
};

// The tp_new of classes without a constructor: TypeError "No constructor defined for <name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// Makes a type from `spec` once and keeps it for the life of the process. Returns a borrowed
// reference, or throws PyErrAlreadySet. `cache` is the caller's static slot.
PyObject* get_or_make_type(PyObject*& cache, PyType_Spec* spec);

// Allocates an instance of `type` holding `value`.
template <typename T>
PyObject* new_instance(PyObject* type, T&& value) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* obj = check(alloc(tp, 0));
    auto* inst = reinterpret_cast<Instance<std::decay_t<T>>*>(obj);
    new (&inst->borrow) BorrowFlag();
    new (&inst->value) std::decay_t<T>(std::forward<T>(value));
    return obj;
}

template <typename T>
Instance<T>* as_instance(PyObject* obj) {
    return reinterpret_cast<Instance<T>*>(obj);
}

// tp_dealloc of Instance<T>: destroys the value, frees the memory and drops the type's reference
// that every heap-type instance holds.
template <typename T>
void dealloc_instance(PyObject* obj) noexcept {
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    inst->value.~T();
    PyTypeObject* tp = Py_TYPE(obj);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(obj);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// True when `obj` is an instance of the type `type` (no subclasses exist).
inline bool is_instance_of(PyObject* obj, PyObject* type) {
    return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type;
}

}  // namespace tovrin::py
