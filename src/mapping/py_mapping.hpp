// SPDX-License-Identifier: MIT
// The Python class Mapping.
#pragma once

#include <Python.h>

namespace tovrin::py {

// The type object of Mapping, made on first use (borrowed reference).
PyObject* mapping_type();

}  // namespace tovrin::py
