// SPDX-License-Identifier: MIT
// Matching call arguments to parameters, and converting them with exact error texts.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/guard.hpp"

namespace tovrin::py {

// A call's parameters: the name used in messages ("IndexData.get_val", or "normalize" for a
// function), the parameter names in order, and how many leading ones are required.
template <size_t N>
struct Params {
    const char* call;
    std::array<const char*, N> names;
    size_t required;
};

namespace detail {
void bind_fast(const char* call, const char* const* names, size_t n, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void bind_tuple(const char* call, const char* const* names, size_t n, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call: by position or keyword; a
// missing required, surplus, repeated or unknown argument raises TypeError naming the call.
// Parameters left out are null (borrowed references otherwise).
template <size_t N>
std::array<PyObject*, N> bind(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    detail::bind_fast(p.call, p.names.data(), N, p.required, args, nargs, kwnames, out.data());
    return out;
}

// The same for a (tuple, dict) call such as a type's tp_new.
template <size_t N>
std::array<PyObject*, N> bind(const Params<N>& p, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> out{};
    detail::bind_tuple(p.call, p.names.data(), N, p.required, args, kwargs, out.data());
    return out;
}

// Converters. A value of the wrong type raises TypeError "argument '<name>': ..."; other errors
// (OverflowError for negative or too large integers) pass through unchanged.

// A `str` as UTF-8 (a view valid while the argument lives); path objects and bytes are refused.
std::string_view to_str(PyObject* obj, const char* name);
// An unsigned 64-bit integer: an int, a bool, or anything with __index__.
uint64_t to_u64(PyObject* obj, const char* name);
// None means absent.
std::optional<uint64_t> to_optional_u64(PyObject* obj, const char* name);
// A bool or NumPy's boolean scalar; an int is refused.
bool to_bool(PyObject* obj, const char* name);
// A float (anything float() would take without a string parse), narrowed to single precision.
float to_f32(PyObject* obj, const char* name);
// A sequence of unsigned 64-bit integers (not a str); items converted like to_u64.
std::vector<uint64_t> to_u64_list(PyObject* obj, const char* name);

// Re-raises the pending TypeError with "argument '<name>': " in front of its text.
[[noreturn]] void raise_argument_error(const char* name);
// Raises TypeError "argument '<name>': '<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* obj, const char* name, const char* target);

// Conversions of results.
PyObject* new_str(std::string_view s);
PyObject* new_u64(uint64_t v);

}  // namespace tovrin::py
