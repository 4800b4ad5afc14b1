// The conversion of the bound functions' arguments. Each argument is taken
// when it is converted: the phases are copied, and for the signal matrices the
// data pointer, shape and strides of every array are read then and kept, with a
// reference that keeps the memory alive. Nothing the caller's code does
// afterwards (another argument's conversion, another thread) reaches the call.
//
// The loaders return false when a value is not convertible (the call is then
// refused with the TypeError that lists the signature) and throw any other
// error, which reaches the caller unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common.h"

namespace trelvane {

// The number of items of an argument taken as a sequence: an array's first
// extent (a subclass's __len__ may say otherwise), or the sequence's length.
// -1 when it is no sequence this module takes (not a sequence, str, bytes, a
// 0-d array). Counts beyond 32 bits raise ValueError naming the argument.
Py_ssize_t argument_length(py::handle src, const char *arg, const char *what);

// The count of an argument as it stands now, for an argument counted before
// the caller's code ran: read again where that runs no code of the caller's
// (arrays, plain lists and tuples), else the count from before. Same results as
// argument_length.
Py_ssize_t length_now(py::handle src, Py_ssize_t counted, const char *arg, const char *what);

// The phases, copied: an item's conversion functions are called once each.
bool load_phases(py::handle src, Py_ssize_t n, std::vector<double> &out);

// The signal matrices: one complex128 array of shape (n, 2, 2), or one array
// per item, each either the caller's own complex128 array or numpy's
// conversion of the item.
class SignalArgument {
public:
    // Bytes this argument's conversion may hold per point: a view and a
    // reference per item of a list, or a complex128 copy of a stack that is not
    // one already.
    static std::size_t bytes_per_point(py::handle src);

    // Takes the first n items of src (n from length_now); once per object.
    bool load(py::handle src, Py_ssize_t n);

    // ValueError naming the first entry that is not 2x2, if any: asked by the
    // functions after their own checks of the other arguments.
    void require_2x2() const;

    Py_ssize_t size() const { return n_; }
    SignalMatrices matrices() const;

private:
    bool load_stack(py::handle src);
    bool load_items(py::handle src);

    Py_ssize_t n_ = 0;
    std::vector<py::object> keep_;  // what the views read
    mutable reused_vector<CMatrixView> views_;
    // One block: matrix i at base_ + i*step_ elements, entry (r, c) at r*rs_ + c*cs_ further.
    const cd *base_ = nullptr;
    Eigen::Index step_ = 0, rs_ = 0, cs_ = 0;
    bool stacked_ = false;
    Py_ssize_t bad_ = -1;  // the first entry that is not 2x2
    std::string bad_shape_;
};

// The parity: what operator.index takes within 32 bits, and numpy's bools.
bool load_parity(py::handle src, int &out);

}  // namespace trelvane
