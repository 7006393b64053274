// SPDX-License-Identifier: MIT
// The Python class PrefixIndex.
#pragma once

#include <Python.h>

namespace tovrin::py {

// The type object of PrefixIndex, made on first use (borrowed reference).
PyObject* prefix_index_type();

}  // namespace tovrin::py
