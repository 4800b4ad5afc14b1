// Views of numpy arrays as row-major Eigen matrices, without copying.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernel.h"

namespace trelvane {

namespace py = pybind11;

template <class T>
struct matrix_view_traits;

template <>
struct matrix_view_traits<cd> {
    using view = CMatrixView;
    static constexpr const char *format = "Zd";
    static constexpr int flags = PyBUF_STRIDES | PyBUF_FORMAT;
};

template <>
struct matrix_view_traits<double> {
    using view = RMatrixView;
    static constexpr const char *format = "d";
    static constexpr int flags = PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE;
};

// Holds a buffer request for the scope of one view construction.
class buffer_request {
public:
    buffer_request(PyObject *obj, int flags) {
        if (PyObject_GetBuffer(obj, &buf_, flags) != 0) throw py::error_already_set();
    }
    ~buffer_request() { PyBuffer_Release(&buf_); }
    buffer_request(const buffer_request &) = delete;
    buffer_request &operator=(const buffer_request &) = delete;
    const Py_buffer &get() const { return buf_; }

private:
    Py_buffer buf_;
};

// Views a one- or two-dimensional array (a 1-D array of length n is a 1 x n
// row). The complex form reads the array through its strides, so any memory
// order is read correctly; the double form is for the C-contiguous results
// this module creates, and is writable. Format, dimensions and strides that
// the view cannot express raise ValueError.
template <class T>
typename matrix_view_traits<T>::view py_array_to_matrix_map(const py::array &arr) {
    using traits = matrix_view_traits<T>;
    buffer_request req(arr.ptr(), traits::flags);
    const Py_buffer &b = req.get();
    if (b.format == nullptr || std::string(b.format) != traits::format)
        throw py::value_error(std::string("expected an array of format '") + traits::format +
                              "', got '" + (b.format ? b.format : "") + "'");
    if (b.ndim != 1 && b.ndim != 2)
        throw py::value_error("expected an array of one or two dimensions, got " +
                              std::to_string(b.ndim));
    const Eigen::Index rows = b.ndim == 2 ? b.shape[0] : 1;
    const Eigen::Index cols = b.ndim == 2 ? b.shape[1] : b.shape[0];
    // Byte strides in element units; a stride along an extent of 1 is never used.
    Eigen::Index stride[2] = {0, 0};
    for (int d = 0; d < b.ndim; ++d) {
        const Py_ssize_t s = b.strides[d];
        const Py_ssize_t extent = b.shape[d];
        if (extent > 1 && s % static_cast<Py_ssize_t>(sizeof(T)) != 0)
            throw py::value_error("array strides are not a multiple of the element size");
        stride[b.ndim == 2 ? d : 1] = extent > 1 ? s / static_cast<Py_ssize_t>(sizeof(T)) : 0;
    }
    T *data = static_cast<T *>(b.buf);
    if constexpr (std::is_same<T, double>::value) {
        if (rows > 1 && stride[0] != cols) throw py::value_error("result array is not C-contiguous");
        if (cols > 1 && stride[1] != 1) throw py::value_error("result array is not C-contiguous");
        return RMatrixView(data, rows, cols);
    } else {
        return CMatrixView(data, rows, cols, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(stride[0], stride[1]));
    }
}

}  // namespace trelvane
