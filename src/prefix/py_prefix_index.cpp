// SPDX-License-Identifier: MIT
// PrefixIndex: build, load, the ranked prefix search, row accessors and views.
#include "prefix/py_prefix_index.hpp"

#include "binding/args.hpp"
#include "binding/types.hpp"
#include "data/py_index_data.hpp"
#include "index/index_face.hpp"
#include "index/py_index_iter.hpp"
#include "prefix/build.hpp"
#include "prefix/search.hpp"

namespace tovrin::py {

namespace {

using prefix::PrefixIndex;

// Cached type object, filled on the first call of prefix_index_type through get_or_make_type and
// handed out as a borrowed reference after that.
PyObject* g_prefix_index_type = nullptr;

// Moves a PrefixIndex into a new Python instance of this type. Results of load and the views made
// by the shared face both come back to Python through this function.
PyObject* wrap(PrefixIndex index) { return new_instance(prefix_index_type(), std::move(index)); }

// Traits that plug PrefixIndex into the IndexFace template: the class name, how to make a view
// over a list of ids, and how to wrap a new index as a Python object.
struct PrefixFaceTraits {
    using Index = PrefixIndex;
    static constexpr const char* kClass = "PrefixIndex";
    static constexpr const char* kInvalidNameId = "inalid id";
    static Index view(const Index& index, std::vector<uint64_t> ids) {
        return index.view(std::move(ids));
    }
    static PyObject* wrap(Index index) { return py::wrap(std::move(index)); }
};
using Face = IndexFace<PrefixFaceTraits>;
// Shorthands over IndexFace that find_matches and get_type use to reach the wrapped index and its
// borrow flag.
const PrefixIndex& index_of(PyObject* self) { return Face::index_of(self); }
BorrowFlag& borrow_of(PyObject* self) { return Face::borrow_of(self); }

// Parameter tables for bind. The trailing number is how many leading parameters are required,
// matching the docstrings: build and load need data_file and index_dir, and find_matches needs
// only query.
constexpr Params<3> kBuild{"PrefixIndex.build", {"data_file", "index_dir", "use_synonyms"}, 2};
constexpr Params<2> kLoad{"PrefixIndex.load", {"data_file", "index_dir"}, 2};
#ifdef TOVRIN_PREFIX_FIXED_SIGNATURE
constexpr Params<4> kFindMatches{"PrefixIndex.find_matches", {"query", "score", "k", "b"}, 1};
#else
constexpr Params<6> kFindMatches{
    "PrefixIndex.find_matches",
    {"query", "score", "k", "b", "min_keyword_length", "no_refinement"},
    1};
#endif

PyObject* PrefixIndex_build(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kBuild, args, nargs, kwnames);
        std::string data_file(to_str(a[0], "data_file"));
        std::string index_dir(to_str(a[1], "index_dir"));
        // An omitted use_synonyms counts as true, as the build docstring states.
        bool use_synonyms = a[2] == nullptr || to_bool(a[2], "use_synonyms");
        // Only writes the index files and returns None; callers must use load to get an index.
        prefix::build(data_file, index_dir, use_synonyms);
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* PrefixIndex_load(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return guard([&] {
        auto a = bind(kLoad, args, nargs, kwnames);
        std::string data_file(to_str(a[0], "data_file"));
        std::string index_dir(to_str(a[1], "index_dir"));
        return wrap(prefix::load(data_file, index_dir));
    });
}

prefix::ScoreType to_score_type(PyObject* obj) {
    // An omitted score selects the occurrence score, which is the only kind the search scores
    // without a panic.
    if (obj == nullptr) return prefix::ScoreType::Occurrence;
    auto kind = prefix::parse_score_type(to_str(obj, "score"));
    if (!kind) raise(PyExc_ValueError, "invalid score type");
    return *kind;
}

PyObject* PrefixIndex_find_matches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guard([&] {
        // A shared borrow is held for the whole call, from argument binding through building the
        // result list.
        SharedBorrow borrow(borrow_of(self));
        auto a = bind(kFindMatches, args, nargs, kwnames);
        std::string_view query = to_str(a[0], "query");
        prefix::ScoreType score = to_score_type(a[1]);
        // k and b are taken for compatibility and not used.
        if (a[2] != nullptr) to_f32(a[2], "k");
        // The value is still converted, so anything to_f32 rejects fails the call even though it
        // is ignored.
        if (a[3] != nullptr) to_f32(a[3], "b");
#ifdef TOVRIN_PREFIX_FIXED_SIGNATURE
        std::optional<uint64_t> min_keyword_length;
        bool no_refinement = false;
#else
        // An absent value stays empty, and the search then uses kMinPrefixMatchesLen; a zero is
        // raised to one there.
        std::optional<uint64_t> min_keyword_length = to_optional_u64(a[4], "min_keyword_length");
        bool no_refinement = a[5] != nullptr && to_bool(a[5], "no_refinement");
#endif
        auto rows =
            prefix::find_matches(index_of(self), query, score, min_keyword_length, no_refinement);
        // The result is a list of (row, score) tuples in the order find_matches ranked them: best
        // score first, with ties broken by ascending row.
        PyRef list = check_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        for (size_t i = 0; i < rows.size(); ++i) {
            PyRef row = check_ref(PyLong_FromUnsignedLongLong(rows[i].row));
            PyRef score_value = check_ref(PyFloat_FromDouble(static_cast<double>(rows[i].score)));
            // PyTuple_Pack takes its own references to row and score, so the PyRef holders can
            // still release theirs at the end of the iteration.
            PyObject* pair = check(PyTuple_Pack(2, row.get(), score_value.get()));
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
        }
        return list.release();
    });
}

PyObject* PrefixIndex_get_type(PyObject* self, PyObject*) noexcept {
    return guard([&] {
        SharedBorrow borrow(borrow_of(self));
        // This always returns the string "prefix" and does not look at the index.
        return new_str("prefix");
    });
}

// Casts a function of any signature to PyCFunction through a plain function pointer. The METH_
// flags in each table entry tell Python the real signature.
template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

#ifdef TOVRIN_PREFIX_FIXED_SIGNATURE
// The text before "--" is the signature that introspection reads. It must list the same parameters
// as the kFindMatches variant in use.
constexpr const char* kFindMatchesDoc =
    "find_matches($self, query, score=..., k=1.5, b=0.75)\n--\n\n";
#else
constexpr const char* kFindMatchesDoc =
    "find_matches($self, query, score=..., k=1.5, b=0.75, min_keyword_length=None, "
    "no_refinement=False)\n--\n\n";
#endif

// build and load are static methods that make or read index files. The four Face entries add name,
// row, value and sub-index access, shared through IndexFace.
PyMethodDef PrefixIndex_methods[] = {
    {"build", as_cfunction(PrefixIndex_build), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "build(data_file, index_dir, use_synonyms=True)\n--\n\n"},
    {"load", as_cfunction(PrefixIndex_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(data_file, index_dir)\n--\n\n"},
    {"find_matches", as_cfunction(PrefixIndex_find_matches), METH_FASTCALL | METH_KEYWORDS,
     kFindMatchesDoc},
    {"get_type", as_cfunction(PrefixIndex_get_type), METH_NOARGS, "get_type($self)\n--\n\n"},
    Face::get_name_def(),
    Face::get_row_def(),
    Face::get_val_def(),
    Face::sub_index_by_ids_def(),
    {nullptr, nullptr, 0, nullptr},
};

// data is read-only because no setter is given.
PyGetSetDef PrefixIndex_getset[] = {
    {"data", Face::get_data, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new refuses construction, so instances come only from load and from views made through wrap.
// Length and iteration come from Face.
PyType_Slot PrefixIndex_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PrefixIndex>)},
    {Py_mp_length, reinterpret_cast<void*>(Face::len)},
    {Py_tp_iter, reinterpret_cast<void*>(Face::iter)},
    {Py_tp_methods, PrefixIndex_methods},
    {Py_tp_getset, PrefixIndex_getset},
    {0, nullptr},
};

// The index is stored inside the instance object, so the basic size is Instance<PrefixIndex>.
// dealloc_instance must be instantiated with the same type.
PyType_Spec PrefixIndex_spec = {"PrefixIndex", sizeof(Instance<PrefixIndex>), 0, Py_TPFLAGS_DEFAULT,
                                PrefixIndex_slots};

}  // namespace

// Creates the type on the first call and caches it in g_prefix_index_type.
PyObject* prefix_index_type() { return get_or_make_type(g_prefix_index_type, &PrefixIndex_spec); }

}  // namespace tovrin::py
