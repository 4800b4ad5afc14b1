// Views of numpy arrays as row-major Eigen matrices, without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernel.h"

namespace trelvane {

namespace py = pybind11;

// numpy's descriptor of T, looked up once (it lives as long as numpy).
template <class T>
const py::dtype &dtype_of() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dtype> storage;
    return storage.call_once_and_store_result([] { return py::dtype::of<T>(); }).get_stored();
}

// What numpy records of an ndarray: its data pointer, extents, strides (in
// bytes) and element descriptor. Read from numpy's own array record rather than
// through the public accessors, which check bounds and take references: this
// is asked once or twice per signal matrix, and for a list of 2x2 arrays the
// accessors cost some 3.5 ns per point (about 17 % of taking the list in).
struct ArrayRecord {
    const char *data;
    int ndim;
    const Py_intptr_t *shape;
    const Py_intptr_t *strides;
    PyObject *descr;
};

inline ArrayRecord array_record(py::handle arr) {
    const auto *r = py::detail::array_proxy(arr.ptr());
    return {r->data, r->nd, r->dimensions, r->strides, r->descr};
}

// True when the elements of `arr`, an ndarray, have dtype T (native byte order).
template <class T>
bool has_element_type(py::handle arr) {
    PyObject *want = dtype_of<T>().ptr();
    PyObject *descr = array_record(arr).descr;
    return descr == want || py::detail::npy_api::get().PyArray_EquivTypes_(descr, want);
}

// True when every element can be addressed as a T: aligned, and strides in
// whole elements along every extent longer than one.
template <class T>
bool elementwise_addressable(const ArrayRecord &r) {
    if (reinterpret_cast<std::uintptr_t>(r.data) % alignof(T) != 0) return false;
    for (int d = 0; d < r.ndim; ++d)
        if (r.shape[d] > 1 && r.strides[d] % static_cast<Py_intptr_t>(sizeof(T)) != 0) return false;
    return true;
}

template <class T>
bool elementwise_addressable(py::handle arr) {
    return elementwise_addressable<T>(array_record(arr));
}

// Views a result array this module created (float64, C-contiguous, one or
// two dimensions; a 1-D array of length n is a 1 x n row) where it lies, for
// writing. An array the view cannot express raises ValueError. (The signal
// matrices are viewed where they are taken in, from the same record.)
template <class T>
RMatrixView py_array_to_matrix_map(const py::array &arr) {
    static_assert(std::is_same<T, double>::value, "results are float64");
    if (!has_element_type<T>(arr))
        throw py::value_error("expected an array of dtype " +
                              std::string(py::str(py::dtype::of<T>())));
    const ArrayRecord r = array_record(arr);
    if (r.ndim != 1 && r.ndim != 2)
        throw py::value_error("expected an array of one or two dimensions, got " +
                              std::to_string(r.ndim));
    if (!arr.writeable() || !(arr.flags() & py::array::c_style))
        throw py::value_error("result array is not writable and C-contiguous");
    const Eigen::Index rows = r.ndim == 2 ? r.shape[0] : 1;
    const Eigen::Index cols = r.ndim == 2 ? r.shape[1] : r.shape[0];
    return RMatrixView(reinterpret_cast<T *>(const_cast<char *>(r.data)), rows, cols);
}

}  // namespace trelvane
