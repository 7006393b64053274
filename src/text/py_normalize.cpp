// SPDX-License-Identifier: MIT
// normalize(name): the normalisation the indexes apply, offered to Python.
#include "text/py_normalize.hpp"

#include "binding/args.hpp"
#include "text/normalize.hpp"

namespace tovrin::py {

namespace {

constexpr Params<1> kNormalize{"normalize", {"name"}, 1};

PyObject* normalize_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    // Binds one argument, name, given by position or keyword, converts it to text and returns the
    // normalized result as a new str.
    return guard([&] {
        auto a = bind(kNormalize, args, nargs, kwnames);
        return new_str(normalize(to_str(a[0], "name")));
    });
}

// The cast through void(*)() is needed because a METH_FASTCALL | METH_KEYWORDS function lacks
// PyCFunction's signature. The docstring's "--" line gives Python the text signature.
PyMethodDef g_normalize_def = {
    "normalize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(normalize_fn)),
    METH_FASTCALL | METH_KEYWORDS, "normalize(name)\n--\n\n"};

}  // namespace

PyMethodDef* normalize_def() { return &g_normalize_def; }

}  // namespace tovrin::py
