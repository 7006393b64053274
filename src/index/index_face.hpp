// SPDX-License-Identifier: MIT
// The Python members that PrefixIndex and QGramIndex share: the row accessors, views, len(),
// iter() and the `data` attribute. One implementation serves both classes.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/types.hpp"
#include "data/py_index_data.hpp"
#include "index/py_index_iter.hpp"
#include "index/sub_index.hpp"

namespace tovrin::py {

// `Traits` names the class and its index record:
//   using Index = ...;                      // has `data`, `sub_index`, len()
//   static constexpr const char* kClass;    // "PrefixIndex"
//   static constexpr const char* kInvalidNameId;  // get_name's message for a row that is not
//   static Index view(const Index&, std::vector<uint64_t> ids);
//   static PyObject* wrap(Index index);     // a new Python object holding `index`
template <typename Traits>
struct IndexFace {
    using Index = typename Traits::Index;

    // Both helpers cast self to Instance<Index> unchecked, so every method assumes self is an
    // instance of the class Traits describes.
    static const Index& index_of(PyObject* self) { return as_instance<Index>(self)->value; }
    static BorrowFlag& borrow_of(PyObject* self) { return as_instance<Index>(self)->borrow; }

    // Returns the row's first field. Only the data file is read, so an id outside this index's
    // sub-index still resolves. A missing row raises RuntimeError with Traits::kInvalidNameId.
    static PyObject* get_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            auto a = bind(kGetName, args, nargs, kwnames);
            uint64_t id = to_u64(a[0], "id");
            return new_str(index_get_name(index_of(self).data, id, Traits::kInvalidNameId));
        });
    }

    // Unlike IndexData.get_row, which returns None, a missing row here raises RuntimeError
    // "invalid id".
    static PyObject* get_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            auto a = bind(kGetRow, args, nargs, kwnames);
            uint64_t id = to_u64(a[0], "id");
            return new_str(index_get_row(index_of(self).data, id));
        });
    }

    // A missing row or column raises RuntimeError "invalid id or column" rather than returning
    // None as IndexData.get_val does.
    static PyObject* get_val(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            auto a = bind(kGetVal, args, nargs, kwnames);
            uint64_t id = to_u64(a[0], "id");
            uint64_t column = to_u64(a[1], "column");
            return new_str(index_get_val(index_of(self).data, id, column));
        });
    }

    // The ids are converted to a vector, and Traits::view builds the restricted index, which
    // Traits::wrap turns into a new Python object. The shared borrow is held throughout, so the
    // source index cannot be borrowed exclusively meanwhile.
    static PyObject* sub_index_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            auto a = bind(kSubIndexByIds, args, nargs, kwnames);
            std::vector<uint64_t> ids = to_u64_list(a[0], "ids");
            return Traits::wrap(Traits::view(index_of(self), std::move(ids)));
        });
    }

    static Py_ssize_t len(PyObject* self) noexcept {
        return guard_ssize([&] {
            SharedBorrow borrow(borrow_of(self));
            return static_cast<Py_ssize_t>(index_of(self).len());
        });
    }

    // new_index_iter receives copies of the data and sub-index, so the iterator holds its own
    // shares and walks this index's sub-index order, or every row.
    static PyObject* iter(PyObject* self) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            const Index& index = index_of(self);
            return new_index_iter(index.data, index.sub_index);
        });
    }

    // Getter slot with the (self, closure) signature, the closure unused; each read wraps the
    // index's data in a new IndexData object.
    static PyObject* get_data(PyObject* self, void*) noexcept {
        return guard([&] {
            SharedBorrow borrow(borrow_of(self));
            return wrap_index_data(index_of(self).data);
        });
    }

    // Method table entries, in the order the classes list them.
    static PyMethodDef get_name_def() {
        return {"get_name", cfunction(get_name), METH_FASTCALL | METH_KEYWORDS,
                "get_name($self, id)\n--\n\n"};
    }
    static PyMethodDef get_row_def() {
        return {"get_row", cfunction(get_row), METH_FASTCALL | METH_KEYWORDS,
                "get_row($self, id)\n--\n\n"};
    }
    static PyMethodDef get_val_def() {
        return {"get_val", cfunction(get_val), METH_FASTCALL | METH_KEYWORDS,
                "get_val($self, id, column)\n--\n\n"};
    }
    static PyMethodDef sub_index_by_ids_def() {
        return {"sub_index_by_ids", cfunction(sub_index_by_ids), METH_FASTCALL | METH_KEYWORDS,
                "sub_index_by_ids($self, ids)\n--\n\n"};
    }

private:
    // Casts through void(*)() so a fastcall function can be stored in a PyCFunction field.
    template <typename F>
    static PyCFunction cfunction(F f) {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
    }

    // One set of call names exists per Traits instantiation, e.g. "PrefixIndex.get_row". The
    // Params below keep c_str() pointers into these strings, which must outlive them.
    static inline const std::string kGetNameCall = std::string(Traits::kClass) + ".get_name";
    static inline const std::string kGetRowCall = std::string(Traits::kClass) + ".get_row";
    static inline const std::string kGetValCall = std::string(Traits::kClass) + ".get_val";
    static inline const std::string kSubIndexCall =
        std::string(Traits::kClass) + ".sub_index_by_ids";
    static inline const Params<1> kGetName{kGetNameCall.c_str(), {"id"}, 1};
    static inline const Params<1> kGetRow{kGetRowCall.c_str(), {"id"}, 1};
    static inline const Params<2> kGetVal{kGetValCall.c_str(), {"id", "column"}, 2};
    static inline const Params<1> kSubIndexByIds{kSubIndexCall.c_str(), {"ids"}, 1};
};

}  // namespace tovrin::py
