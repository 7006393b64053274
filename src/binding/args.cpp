// SPDX-License-Identifier: MIT
// Argument binding and conversion.
#include "binding/args.hpp"

#include <string>

namespace tovrin::py {

namespace {

// Builds "<n> <what>", adding "s" unless n is 1, so 1 gives "1 positional argument" and both 0 and
// 2 give the plural form.
std::string count_phrase(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// For call "f", n=2 and given=3 this raises TypeError "f() takes 2 positional arguments but 3 were
// given".
[[noreturn]] void too_many_positional(const char* call, size_t n, Py_ssize_t given) {
    raise(PyExc_TypeError, std::string(call) + "() takes " +
                               count_phrase(n, "positional argument") + " but " +
                               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// Puts `value` into the slot of keyword `key`; raises for unknown or repeated keywords.
void place_keyword(const char* call, const char* const* names, size_t n, PyObject* key,
                   PyObject* value, PyObject** out) {
    // Names are scanned in order. A slot that is already non-null was filled by position or by an
    // earlier keyword, so a second value for it raises instead of overwriting.
    for (size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            if (out[i] != nullptr)
                raise(PyExc_TypeError,
                      std::string(call) + "() got multiple values for argument '" + names[i] + "'");
            out[i] = value;
            return;
        }
    }
    // Reached only when no parameter name matched. If the key cannot be turned into UTF-8, that
    // conversion's Python error is already set and is passed on.
    Py_ssize_t len;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (k == nullptr) throw PyErrAlreadySet{};
    raise(PyExc_TypeError, std::string(call) + "() got an unexpected keyword argument '" +
                               std::string(k, static_cast<size_t>(len)) + "'");
}

// Only the first `required` slots are checked. With 'a' and 'b' both missing, the loop yields "'a'
// and 'b'", and a third name would give "'a', 'b' and 'c'".
void check_required(const char* call, const char* const* names, size_t required, PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < required; ++i)
        if (out[i] == nullptr) missing.push_back(names[i]);
    if (missing.empty()) return;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
        list += std::string("'") + missing[i] + "'";
    }
    raise(PyExc_TypeError, std::string(call) + "() missing " +
                               count_phrase(missing.size(), "required positional argument") + ": " +
                               list);
}

// Matches when the type's __module__ is exactly "numpy" and its name is "bool_" or "bool". A
// failed attribute lookup is cleared and counts as false.
bool is_numpy_bool(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return false;
    std::string name = type_name(obj);
    return name == "bool_" || name == "bool";
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
// The text of the pending exception, which is cleared.
std::string take_error_text() {
    // Normalizing makes the value an exception instance, so str() gives its message. If str()
    // fails, text_of clears that error and returns an empty string.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    PyRef s = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
    return text_of(s.get(), "");
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Non-int objects go through __index__ first. A bool is an int subclass, so it passes PyLong_Check
// directly. Only a TypeError is reworded with the argument name.
uint64_t long_to_u64(PyObject* obj, const char* name) {
    PyRef index;
    if (!PyLong_Check(obj)) {
        index = PyRef::steal(PyNumber_Index(obj));
        if (!index) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error(name);
            throw PyErrAlreadySet{};
        }
        obj = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // -1 as unsigned is the largest 64-bit value, which is also a valid result, so only a pending
    // error marks failure. A negative int's OverflowError passes through unchanged.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error(name);
        throw PyErrAlreadySet{};
    }
    return v;
}

}  // namespace

namespace detail {

void bind_fast(const char* call, const char* const* names, size_t n, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    // The count is checked before copying so `out`, sized n, is never overrun.
    if (static_cast<size_t>(nargs) > n) too_many_positional(call, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i)
            place_keyword(call, names, n, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
    }
    check_required(call, names, required, out);
}

void bind_tuple(const char* call, const char* const* names, size_t n, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = PyTuple_Size(args);
    if (static_cast<size_t>(nargs) > n) too_many_positional(call, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next yields borrowed key and value references, and the slots keep them borrowed.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            place_keyword(call, names, n, key, value, out);
    }
    check_required(call, names, required, out);
}

}  // namespace detail

void raise_argument_error(const char* name) {
    // A pending error is required. Its text is taken, which clears it, before the new TypeError is
    // raised.
    std::string text = take_error_text();
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + text);
}

void raise_conversion_error(PyObject* obj, const char* name, const char* target) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(obj) +
                               "' object cannot be converted to '" + target + "'");
}

std::string_view to_str(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) raise_conversion_error(obj, name, "str");
    Py_ssize_t n;
    // The view points into the str's own UTF-8 buffer. A string with lone surrogates fails here
    // with the encoder's error.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) throw PyErrAlreadySet{};
    return {s, static_cast<size_t>(n)};
}

uint64_t to_u64(PyObject* obj, const char* name) { return long_to_u64(obj, name); }

std::optional<uint64_t> to_optional_u64(PyObject* obj, const char* name) {
    // Null is how bind marks a parameter that was left out.
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return long_to_u64(obj, name);
}

bool to_bool(PyObject* obj, const char* name) {
    // Only the True and False singletons match here, so an int such as 1 falls through and is
    // refused.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (is_numpy_bool(obj)) {
        int v = PyObject_IsTrue(obj);
        // PyObject_IsTrue returns -1 on error, and check_status turns that into PyErrAlreadySet.
        check_status(v);
        return v != 0;
    }
    raise_conversion_error(obj, name, "bool");
}

float to_f32(PyObject* obj, const char* name) {
    double v = PyFloat_AsDouble(obj);
    // -1.0 is also a valid value, so only a pending error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error(name);
        throw PyErrAlreadySet{};
    }
    return static_cast<float>(v);
}

std::vector<uint64_t> to_u64_list(PyObject* obj, const char* name) {
    // A str is itself a sequence, so it is refused explicitly before the general sequence check.
    if (PyUnicode_Check(obj))
        raise(PyExc_TypeError,
              std::string("argument '") + name + "': Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) raise_conversion_error(obj, name, "Sequence");
    std::vector<uint64_t> out;
    Py_ssize_t hint = PySequence_Size(obj);
    // The size is only a reserve hint. An object without a length is still iterated after its
    // error is cleared.
    if (hint < 0)
        PyErr_Clear();
    else
        out.reserve(static_cast<size_t>(hint));
    PyRef it = PyRef::steal(PyObject_GetIter(obj));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error(name);
        throw PyErrAlreadySet{};
    }
    // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
    // two apart.
    while (PyRef item = PyRef::steal(PyIter_Next(it.get())))
        out.push_back(long_to_u64(item.get(), name));
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error(name);
        throw PyErrAlreadySet{};
    }
    return out;
}

PyObject* new_str(std::string_view s) {
    // check throws PyErrAlreadySet when creating the object failed, so callers never receive null.
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyObject* new_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

}  // namespace tovrin::py
