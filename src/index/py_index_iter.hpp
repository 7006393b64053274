// SPDX-License-Identifier: MIT
// IndexIter, the row iterator that iter() of both index classes returns.
#pragma once

#include <Python.h>

#include "data/index_data.hpp"
#include "index/sub_index.hpp"

namespace tovrin::py {

// A new IndexIter over the rows of `sub_index` in its order, or over every row of `data`; it
// holds its own shares of both. The class is made when its first instance is.
PyObject* new_index_iter(IndexData data, SubIndex sub_index);

}  // namespace tovrin::py
