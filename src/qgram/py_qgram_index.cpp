// SPDX-License-Identifier: MIT
// QGramIndex: build, load, the fuzzy search, row accessors and views; ped and ied.
#include "qgram/py_qgram_index.hpp"

#include "binding/args.hpp"
#include "binding/types.hpp"
#include "data/py_index_data.hpp"
#include "index/index_face.hpp"
#include "qgram/distance.hpp"
#include "qgram/index.hpp"

namespace tovrin::py {

namespace {

using qgram::QGramIndex;

// Starts null; qgram_index_type below passes it with the spec to get_or_make_type, which hands
// back the QGramIndex type object.
PyObject* g_qgram_index_type = nullptr;

// Moves the index into a new Python instance of the QGramIndex type; load and the views made
// through IndexFace both end here.
PyObject* wrap(QGramIndex index) { return new_instance(qgram_index_type(), std::move(index)); }

// Adapts IndexFace to this class: the class name and error text it reports, how a view is cut from
// a list of ids, and how the resulting index becomes a Python object.
struct QGramFaceTraits {
    using Index = QGramIndex;
    static constexpr const char* kClass = "QGramIndex";
    static constexpr const char* kInvalidNameId = "invalid id";
    static Index view(const Index& index, std::vector<uint64_t> ids) {
        return index.sub_index_by_ids(std::move(ids));
    }
    // Qualified as py::wrap so it reaches the free function above instead of calling this member
    // again.
    static PyObject* wrap(Index index) { return py::wrap(std::move(index)); }
};
using Face = IndexFace<QGramFaceTraits>;
const QGramIndex& index_of(PyObject* self) { return Face::index_of(self); }
BorrowFlag& borrow_of(PyObject* self) { return Face::borrow_of(self); }

// Each table gives bind the name used in messages, the argument names in positional order and,
// last, how many leading arguments are required; the slots of omitted optional arguments come back
// null, which the code below tests.
constexpr Params<5> kBuild{
    "QGramIndex.build", {"data_file", "index_dir", "q", "distance", "use_synonyms"}, 2};
constexpr Params<2> kLoad{"QGramIndex.load", {"data_file", "index_dir"}, 2};
constexpr Params<2> kFindMatches{"QGramIndex.find_matches", {"query", "delta"}, 1};
constexpr Params<3> kPed{"ped", {"prefix", "string", "delta"}, 2};
constexpr Params<2> kIed{"ied", {"infix", "string"}, 2};

// Static method; every argument is converted before anything is built, with q defaulting to 3,
// distance to ied and use_synonyms to true, and the result is None.
PyObject* QGramIndex_build(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kBuild, args, nargs, kwnames);
        std::string data_file(to_str(a[0], "data_file"));
        std::string index_dir(to_str(a[1], "index_dir"));
        uint64_t q = a[2] == nullptr ? 3 : to_u64(a[2], "q");
        qgram::Distance distance = a[3] == nullptr
                                       ? qgram::Distance::Ied
                                       : qgram::distance_from_arg(to_str(a[3], "distance"));
        bool use_synonyms = a[4] == nullptr || to_bool(a[4], "use_synonyms");
        QGramIndex::build(data_file, index_dir, q, distance, use_synonyms);
        // A new reference to None, which is what a Python callable that returns nothing must hand
        // back.
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* QGramIndex_load(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kLoad, args, nargs, kwnames);
        std::string data_file(to_str(a[0], "data_file"));
        std::string index_dir(to_str(a[1], "index_dir"));
        return wrap(QGramIndex::load(data_file, index_dir));
    });
}

PyObject* QGramIndex_find_matches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
    return guard([&] {
        // Held until the result list is complete, so the index stays borrowed for as long as
        // find_matches and its match data are in use.
        SharedBorrow borrow(borrow_of(self));
        auto a = bind(kFindMatches, args, nargs, kwnames);
        std::string_view query = to_str(a[0], "query");
        // An omitted delta gives nullopt, so find_matches uses default_delta: the query's q-gram
        // count divided by q + 1, e.g. 12 q-grams with q = 3 give a bound of 3.
        std::optional<uint64_t> delta =
            a[1] == nullptr ? std::nullopt : to_optional_u64(a[1], "delta");
        const qgram::Matches matches = index_of(self).find_matches(query, delta);
        // Builds a list of (id, (distance, edit_distance)) in the order find_matches returns them;
        // PyTuple_SetItem and PyList_SetItem steal references, so each release hands ownership to
        // its container.
        PyRef list = check_ref(PyList_New(static_cast<Py_ssize_t>(matches.size())));
        for (size_t i = 0; i < matches.size(); ++i) {
            const qgram::Match& m = matches[i];
            PyRef distances = check_ref(PyTuple_New(2));
            PyTuple_SetItem(distances.get(), 0, new_u64(m.distance));
            PyTuple_SetItem(distances.get(), 1, new_u64(m.edit_distance));
            PyRef entry = check_ref(PyTuple_New(2));
            PyTuple_SetItem(entry.get(), 0, new_u64(m.id));
            PyTuple_SetItem(entry.get(), 1, distances.release());
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release());
        }
        return list.release();
    });
}

PyObject* QGramIndex_get_type(PyObject* self, PyObject*) noexcept {
    return guard([&] {
        SharedBorrow borrow(borrow_of(self));
        return new_str("qgram");
    });
}

PyObject* QGramIndex_get_q(PyObject* self, void*) noexcept {
    return guard([&] {
        SharedBorrow borrow(borrow_of(self));
        return new_u64(index_of(self).q);
    });
}

PyObject* QGramIndex_get_distance(PyObject* self, void*) noexcept {
    return guard([&] {
        SharedBorrow borrow(borrow_of(self));
        return new_str(qgram::distance_name(index_of(self).distance));
    });
}

// An omitted delta becomes UINT64_MAX, the largest bound qgram::ped can be given.
PyObject* ped_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kPed, args, nargs, kwnames);
        std::string_view prefix = to_str(a[0], "prefix");
        std::string_view string = to_str(a[1], "string");
        std::optional<uint64_t> delta =
            a[2] == nullptr ? std::nullopt : to_optional_u64(a[2], "delta");
        return new_u64(qgram::ped(prefix, string, delta.value_or(UINT64_MAX)));
    });
}

PyObject* ied_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kIed, args, nargs, kwnames);
        std::string_view infix = to_str(a[0], "infix");
        std::string_view string = to_str(a[1], "string");
        return new_u64(qgram::ied(infix, string));
    });
}

// Casting through void(*)() is the usual way to turn a fastcall function into a PyCFunction; the
// flags in each PyMethodDef tell Python the real calling convention.
template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// build and load are static and called on the class; the text before "--" in each doc string is
// the signature Python reports for introspection, and the null entry ends the table.
PyMethodDef QGramIndex_methods[] = {
    {"build", as_cfunction(QGramIndex_build), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "build(data_file, index_dir, q=3, distance=..., use_synonyms=True)\n--\n\n"},
    {"load", as_cfunction(QGramIndex_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(data_file, index_dir)\n--\n\n"},
    {"find_matches", as_cfunction(QGramIndex_find_matches), METH_FASTCALL | METH_KEYWORDS,
     "find_matches($self, query, delta=None)\n--\n\n"},
    {"get_type", as_cfunction(QGramIndex_get_type), METH_NOARGS, "get_type($self)\n--\n\n"},
    Face::get_name_def(),
    Face::get_row_def(),
    Face::get_val_def(),
    Face::sub_index_by_ids_def(),
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so data, q and distance are read-only attributes.
PyGetSetDef QGramIndex_getset[] = {
    {"data", Face::get_data, nullptr, nullptr, nullptr},
    {"q", QGramIndex_get_q, nullptr, nullptr, nullptr},
    {"distance", QGramIndex_get_distance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances are made through wrap, not through Python construction; length and iteration come from
// IndexFace, and dealloc_instance disposes of the wrapped QGramIndex.
PyType_Slot QGramIndex_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<QGramIndex>)},
    {Py_mp_length, reinterpret_cast<void*>(Face::len)},
    {Py_tp_iter, reinterpret_cast<void*>(Face::iter)},
    {Py_tp_methods, QGramIndex_methods},
    {Py_tp_getset, QGramIndex_getset},
    {0, nullptr},
};

// The basic size is the Instance wrapper around a QGramIndex; with only Py_TPFLAGS_DEFAULT the
// type cannot be subclassed from Python.
PyType_Spec QGramIndex_spec = {"QGramIndex", sizeof(Instance<QGramIndex>), 0, Py_TPFLAGS_DEFAULT,
                               QGramIndex_slots};

PyMethodDef g_ped_def = {"ped", as_cfunction(ped_fn), METH_FASTCALL | METH_KEYWORDS,
                         "ped(prefix, string, delta=None)\n--\n\n"};
PyMethodDef g_ied_def = {"ied", as_cfunction(ied_fn), METH_FASTCALL | METH_KEYWORDS,
                         "ied(infix, string)\n--\n\n"};

}  // namespace

PyObject* qgram_index_type() { return get_or_make_type(g_qgram_index_type, &QGramIndex_spec); }

// Both definitions have static storage, so the returned pointers stay valid for the module's
// lifetime.
PyMethodDef* ied_def() { return &g_ied_def; }
PyMethodDef* ped_def() { return &g_ped_def; }

}  // namespace tovrin::py
