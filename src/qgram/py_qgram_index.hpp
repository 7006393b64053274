// SPDX-License-Identifier: MIT
// The Python class QGramIndex and the functions ped and ied.
#pragma once

#include <Python.h>

namespace tovrin::py {

// The type object of QGramIndex, made on first use (borrowed reference).
PyObject* qgram_index_type();

PyMethodDef* ied_def();
PyMethodDef* ped_def();

}  // namespace tovrin::py
