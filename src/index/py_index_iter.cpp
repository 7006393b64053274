// SPDX-License-Identifier: MIT
// IndexIter: yields the row text of every row an index covers.
#include "index/py_index_iter.hpp"

#include "binding/args.hpp"
#include "binding/types.hpp"

namespace tovrin::py {

namespace {

// Made on the first new_index_iter call and then reused.
PyObject* g_index_iter_type = nullptr;

PyObject* IndexIter_iter(PyObject* self) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<IndexRowCursor>(self)->borrow);
        return PyRef::borrow(self).release();
    });
}

// Takes an exclusive borrow because next() advances the cursor. An absent row returns nullptr with
// no exception, so iteration also stops at a listed id that is not a row of the data file, even if
// later positions remain.
PyObject* IndexIter_next(PyObject* self) noexcept {
    return guard([&]() -> PyObject* {
        auto* inst = as_instance<IndexRowCursor>(self);
        ExclusiveBorrow b(inst->borrow);
        auto row = inst->value.next();
        // The end of the iteration: no object and no exception.
        return row ? new_str(*row) : nullptr;
    });
}

PyType_Slot IndexIter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<IndexRowCursor>)},
    {Py_tp_iter, reinterpret_cast<void*>(IndexIter_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(IndexIter_next)},
    {0, nullptr},
};

PyType_Spec IndexIter_spec = {"IndexIter", sizeof(Instance<IndexRowCursor>), 0, Py_TPFLAGS_DEFAULT,
                              IndexIter_slots};

}  // namespace

// Every call starts a new cursor at position 0.
PyObject* new_index_iter(IndexData data, SubIndex sub_index) {
    PyObject* type = get_or_make_type(g_index_iter_type, &IndexIter_spec);
    return new_instance(type, IndexRowCursor{std::move(data), std::move(sub_index), 0});
}

}  // namespace tovrin::py
