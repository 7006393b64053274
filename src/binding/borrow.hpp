// SPDX-License-Identifier: MIT
// Borrow checks on instances: shared borrows for reads, an exclusive one where state changes.
#pragma once

#include <Python.h>

#include "binding/guard.hpp"

namespace tovrin::py {

// -1 while borrowed exclusively, else the number of shared borrows. Only touched with the
// interpreter lock held.
struct BorrowFlag {
    long state = 0;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : f_(f) {
        if (f_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++f_.state;
    }
    ~SharedBorrow() { --f_.state; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& f_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) {
        if (f_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
        f_.state = -1;
    }
    ~ExclusiveBorrow() { f_.state = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& f_;
};

}  // namespace tovrin::py
