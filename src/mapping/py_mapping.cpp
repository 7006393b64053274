// SPDX-License-Identifier: MIT
// Mapping.build, Mapping.load and get: identifiers of one column to row ids.
#include "mapping/py_mapping.hpp"

#include <string>

#include "binding/args.hpp"
#include "binding/types.hpp"
#include "data/py_index_data.hpp"
#include "mapping/mapping.hpp"

namespace tovrin::py {

namespace {

using mapping::Mapping;

// Holds the Mapping type object once mapping_type() has made it; null until the first call.
PyObject* g_mapping_type = nullptr;

// Argument names and counts for each method; they match the signatures given in the method table's
// docstrings.
constexpr Params<3> kBuild{"Mapping.build", {"data", "mapping_file", "identifier_column"}, 3};
constexpr Params<2> kLoad{"Mapping.load", {"data", "mapping_file"}, 2};
constexpr Params<1> kGet{"Mapping.get", {"identifier"}, 1};

// Converts the arguments in the order data, mapping_file, identifier_column, then writes the file
// and returns None. Mapping::build reads every row before creating any file.
PyObject* Mapping_build(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kBuild, args, nargs, kwnames);
        IndexData data = to_index_data(a[0], "data");
        std::string path(to_str(a[1], "mapping_file"));
        uint64_t column = to_u64(a[2], "identifier_column");
        Mapping::build(data, path, column);
        return PyRef::borrow(Py_None).release();
    });
}

// Python callers cannot choose cached_levels, so every load caches Mapping::kCachedLevels (16)
// bisection levels. The loaded Mapping is stored in a new instance of the Mapping type.
PyObject* Mapping_load(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kLoad, args, nargs, kwnames);
        IndexData data = to_index_data(a[0], "data");
        std::string path(to_str(a[1], "mapping_file"));
        return new_instance(mapping_type(), Mapping::load(data, path));
    });
}

// The SharedBorrow is taken before the arguments are bound and is held through the lookup. The
// result is the row id as an int, or None when get() finds nothing.
PyObject* Mapping_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guard([&] {
        auto* inst = as_instance<Mapping>(self);
        SharedBorrow b(inst->borrow);
        auto a = bind(kGet, args, nargs, kwnames);
        auto row = inst->value.get(to_str(a[0], "identifier"));
        return row ? new_u64(*row) : PyRef::borrow(Py_None).release();
    });
}

// METH_STATIC lets build and load be called on the class itself. The all-null entry ends the
// table.
PyMethodDef Mapping_methods[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mapping_build)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "build(data, mapping_file, identifier_column)\n--\n\n"},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mapping_load)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "load(data, mapping_file)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Mapping_get)),
     METH_FASTCALL | METH_KEYWORDS, "get($self, identifier)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Mapping_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Mapping>)},
    {Py_tp_methods, Mapping_methods},
    {0, nullptr},
};

// The basic size is that of Instance<Mapping>, so each object holds its Mapping in place, reached
// as inst->value.
PyType_Spec Mapping_spec = {"Mapping", sizeof(Instance<Mapping>), 0, Py_TPFLAGS_DEFAULT,
                            Mapping_slots};

}  // namespace

// Later calls return the type already stored in g_mapping_type.
PyObject* mapping_type() { return get_or_make_type(g_mapping_type, &Mapping_spec); }

}  // namespace tovrin::py
