// SPDX-License-Identifier: MIT
// The module function normalize(name).
#pragma once

#include <Python.h>

namespace tovrin::py {

PyMethodDef* normalize_def();

}  // namespace tovrin::py
