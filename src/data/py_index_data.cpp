// SPDX-License-Identifier: MIT
// IndexData(file): rows and fields by row id, and iteration over all rows.
#include "data/py_index_data.hpp"

#include "binding/args.hpp"
#include "binding/types.hpp"

namespace tovrin::py {

namespace {

using DataInstance = Instance<IndexData>;

struct RowIter {
    IndexData data;
    uint64_t pos = 0;
};
using IterInstance = Instance<RowIter>;

// Each class's type object is made on first use by get_or_make_type and cached in one of these;
// the IndexData type stays null until index_data_type() or wrap_index_data runs.
PyObject* g_index_data_type = nullptr;
PyObject* g_iter_type = nullptr;

const IndexData& data_of(PyObject* self) { return as_instance<IndexData>(self)->value; }

// An iterator's __iter__ returns itself as a new reference; the shared borrow is held only while
// that reference is made.
PyObject* IndexDataIter_iter(PyObject* self) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<RowIter>(self)->borrow);
        return PyRef::borrow(self).release();
    });
}

// Takes an exclusive borrow because it moves pos. A nullptr with no exception set ends the
// iteration. With three rows, calls at pos 0, 1 and 2 yield rows, and the call at pos 3 returns
// nullptr. pos stays at 3, so every later call also ends.
PyObject* IndexDataIter_next(PyObject* self) noexcept {
    return guard([&]() -> PyObject* {
        auto* inst = as_instance<RowIter>(self);
        ExclusiveBorrow b(inst->borrow);
        RowIter& it = inst->value;
        // The end of the iteration: no object and no exception.
        if (it.pos >= it.data.len()) return nullptr;
        // row_unchecked is reached only after the bound check above. pos moves only after new_str
        // succeeds, so a failed conversion leaves the same row to be tried again.
        PyObject* row = new_str(it.data.row_unchecked(it.pos));
        ++it.pos;
        return row;
    });
}

// no_constructor as tp_new means Python code cannot build the iterator directly; instances come
// only from IndexData_iter. dealloc_instance<RowIter> destroys the held RowIter with the object.
PyType_Slot IndexDataIter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RowIter>)},
    {Py_tp_iter, reinterpret_cast<void*>(IndexDataIter_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(IndexDataIter_next)},
    {0, nullptr},
};

PyType_Spec IndexDataIter_spec = {"IndexDataIter", sizeof(IterInstance), 0, Py_TPFLAGS_DEFAULT,
                                  IndexDataIter_slots};

// Argument specs handed to bind: the call name used in its messages, then the parameter names.
constexpr Params<1> kNew{"IndexData.__new__", {"file"}, 1};
constexpr Params<1> kGetRow{"IndexData.get_row", {"idx"}, 1};
constexpr Params<2> kGetVal{"IndexData.get_val", {"idx", "column"}, 2};

// Binds the single `file` argument, converts it to a string and opens it with IndexData::open. Any
// exception thrown while opening is turned into a Python exception by guard, and no object is
// made.
PyObject* IndexData_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&] {
        auto a = bind(kNew, args, kwargs);
        std::string path(to_str(a[0], "file"));
        return new_instance(reinterpret_cast<PyObject*>(type), IndexData::open(path));
    });
}

// guard_ssize is the guard form for the Py_ssize_t result that the mapping length slot needs.
Py_ssize_t IndexData_len(PyObject* self) noexcept {
    return guard_ssize([&] {
        SharedBorrow b(as_instance<IndexData>(self)->borrow);
        return static_cast<Py_ssize_t>(data_of(self).len());
    });
}

// obj[idx] raises RuntimeError "index out of bounds" for a missing row, where get_row returns None
// for the same idx.
PyObject* IndexData_subscript(PyObject* self, PyObject* key) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<IndexData>(self)->borrow);
        uint64_t idx = to_u64(key, "idx");
        auto row = data_of(self).row(idx);
        if (!row) raise(PyExc_RuntimeError, "index out of bounds");
        return new_str(*row);
    });
}

PyObject* IndexData_get_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<IndexData>(self)->borrow);
        auto a = bind(kGetRow, args, nargs, kwnames);
        uint64_t idx = to_u64(a[0], "idx");
        auto row = data_of(self).row(idx);
        // Py_None is handed back as a new reference through PyRef::borrow(...).release(), as a
        // slot return requires.
        return row ? new_str(*row) : PyRef::borrow(Py_None).release();
    });
}

PyObject* IndexData_get_val(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<IndexData>(self)->borrow);
        auto a = bind(kGetVal, args, nargs, kwnames);
        uint64_t idx = to_u64(a[0], "idx");
        uint64_t column = to_u64(a[1], "column");
        auto row = data_of(self).row(idx);
        // A missing row short-circuits to nullopt, so field is never called without a row. A
        // missing row and a missing column both give None.
        auto value = row ? field(*row, column) : std::nullopt;
        return value ? new_str(*value) : PyRef::borrow(Py_None).release();
    });
}

// Each call builds a fresh RowIter at position 0 from this object's IndexData, so separate
// iterators advance independently. The iterator type is made on the first call.
PyObject* IndexData_iter(PyObject* self) noexcept {
    return guard([&] {
        SharedBorrow b(as_instance<IndexData>(self)->borrow);
        PyObject* type = get_or_make_type(g_iter_type, &IndexDataIter_spec);
        return new_instance(type, RowIter{data_of(self), 0});
    });
}

// The cast through void(*)() lets the fastcall functions, which have a different signature, sit in
// the PyCFunction field; METH_FASTCALL | METH_KEYWORDS tells Python the real calling form. A
// docstring of the form "name(...)\n--\n\n" gives Python a text signature.
PyMethodDef IndexData_methods[] = {
    {"get_row", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IndexData_get_row)),
     METH_FASTCALL | METH_KEYWORDS, "get_row($self, idx)\n--\n\n"},
    {"get_val", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IndexData_get_val)),
     METH_FASTCALL | METH_KEYWORDS, "get_val($self, idx, column)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Length and indexing come from the mapping slots, so len(obj) and obj[idx] reach IndexData_len
// and IndexData_subscript.
PyType_Slot IndexData_slots[] = {
    {Py_tp_doc, const_cast<char*>("IndexData(file)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(IndexData_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<IndexData>)},
    {Py_mp_length, reinterpret_cast<void*>(IndexData_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(IndexData_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(IndexData_iter)},
    {Py_tp_methods, IndexData_methods},
    {0, nullptr},
};

PyType_Spec IndexData_spec = {"IndexData", sizeof(DataInstance), 0, Py_TPFLAGS_DEFAULT,
                              IndexData_slots};

}  // namespace

PyObject* index_data_type() { return get_or_make_type(g_index_data_type, &IndexData_spec); }

PyObject* wrap_index_data(IndexData data) {
    return new_instance(index_data_type(), std::move(data));
}

// The returned reference points into obj's instance and is valid only while obj lives; no borrow
// is taken here.
const IndexData& to_index_data(PyObject* obj, const char* name) {
    if (!is_instance_of(obj, g_index_data_type)) raise_conversion_error(obj, name, "IndexData");
    return data_of(obj);
}

}  // namespace tovrin::py
