// SPDX-License-Identifier: MIT
// The Python class IndexData and its iterator class.
#pragma once

#include <Python.h>

#include "data/index_data.hpp"

namespace tovrin::py {

// The type object of IndexData, made on first use (borrowed reference).
PyObject* index_data_type();

// A new IndexData object sharing `data`.
PyObject* wrap_index_data(IndexData data);

// The data file of an argument that must be an IndexData object; TypeError for `name` otherwise.
const IndexData& to_index_data(PyObject* obj, const char* name);

}  // namespace tovrin::py
