// The conversion of the bound functions' arguments.
#include "arguments.h"

#include <climits>
#include <cstring>
#include <string>

namespace trelvane {

namespace {

using py::detail::npy_api;

// The errors by which a value says that it has no such conversion. Any other
// error (an interrupt, MemoryError, the caller's own exception) is passed on.
bool not_convertible(const py::error_already_set &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
           e.matches(PyExc_OverflowError);
}

// For a failed conversion with the Python error pending: false (refused) if
// the value said it is not convertible, else the error is thrown on.
bool refuse_if_not_convertible() {
    py::error_already_set e;
    if (not_convertible(e)) return false;
    throw std::move(e);
}

bool is_ndarray(py::handle h) { return npy_api::get().PyArray_Check_(h.ptr()); }

bool is_exact_ndarray(py::handle h) { return Py_TYPE(h.ptr()) == npy_api::get().PyArray_Type_; }

bool plain_sequence(py::handle src) {
    return PySequence_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyUnicode_Check(src.ptr());
}

// numpy's scalar types that the conversions single out (numpy stays loaded
// once imported).
struct NumpyScalarTypes {
    py::object complexfloating, bool_;
};

const NumpyScalarTypes &numpy_scalar_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyScalarTypes> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ numpy = py::module_::import("numpy");
            return NumpyScalarTypes{numpy.attr("complexfloating"), numpy.attr("bool_")};
        })
        .get_stored();
}

// Asks the type itself, so that no attribute of the object is looked up.
bool is_instance_of_type(py::handle h, const py::object &type) {
    return PyType_IsSubtype(Py_TYPE(h.ptr()), reinterpret_cast<PyTypeObject *>(type.ptr())) != 0;
}

Py_ssize_t within_32_bits(Py_ssize_t n, const char *arg, const char *what) {
    if (n > INT32_MAX)
        throw py::value_error(std::string(arg) + " holds " + std::to_string(n) + " " + what +
                              "; at most " + std::to_string(INT32_MAX) + " are supported");
    return n;
}

// One phase: the interpreter's conversion to float, each of the item's own
// conversion functions called at most once.
bool load_phase(py::handle item, double &out) {
    PyObject *o = item.ptr();
    // Floats and their subclasses (numpy.float64 among them) hold their
    // double; reading it directly is what the general conversion does.
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // numpy's complex scalars would give their real part (with only a
    // warning); refused like Python's complex numbers.
    if (!PyLong_CheckExact(o) && is_instance_of_type(item, numpy_scalar_types().complexfloating))
        return false;
    out = PyFloat_AsDouble(o);
    if (!(out == -1.0 && PyErr_Occurred())) return true;
    // An object with neither a float nor an index conversion has had none of
    // its own code called: the number protocol's float() may still read it.
    const PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || (nb && (nb->nb_float || nb->nb_index)) ||
        !PyNumber_Check(o))
        return refuse_if_not_convertible();
    PyErr_Clear();
    const auto as_float = py::reinterpret_steal<py::object>(PyNumber_Float(o));
    if (!as_float) return refuse_if_not_convertible();
    out = PyFloat_AS_DOUBLE(as_float.ptr());
    return true;
}

using SignalArray = py::array_t<cd, py::array::forcecast>;

// numpy's conversion with forced casting into a complex128 base-class array,
// refused only when numpy finds the value not convertible.
bool load_signal_array(py::handle src, py::object &out) {
    try {
        out = SignalArray(py::reinterpret_borrow<py::object>(src));
        return true;
    } catch (py::error_already_set &e) {
        if (not_convertible(e)) return false;
        throw;
    }
}

// A C-order copy of an array whose memory the views cannot address element by
// element (misaligned, or strides that are not whole elements).
py::object addressable(py::object a) {
    if (elementwise_addressable<cd>(a)) return a;
    return SignalArray::ensure(a.attr("copy")());
}

bool is_stack(const ArrayRecord &r) { return r.ndim == 3 && r.shape[1] == 2 && r.shape[2] == 2; }

std::string shape_text(const ArrayRecord &r) {
    std::string s = "(";
    for (int d = 0; d < r.ndim; ++d) {
        if (d) s += ", ";
        s += std::to_string(r.shape[d]);
    }
    if (r.ndim == 1) s += ",";
    return s + ")";
}

constexpr Py_ssize_t kLookAhead = 8;

inline void prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace

Py_ssize_t argument_length(py::handle src, const char *arg, const char *what) {
    if (!plain_sequence(src)) return -1;
    Py_ssize_t n;
    if (is_ndarray(src)) {
        const ArrayRecord r = array_record(src);
        if (r.ndim == 0) return -1;
        n = r.shape[0];
    } else {
        n = PySequence_Size(src.ptr());
        if (n < 0) throw py::error_already_set();
    }
    return within_32_bits(n, arg, what);
}

Py_ssize_t length_now(py::handle src, Py_ssize_t counted, const char *arg, const char *what) {
    const bool runs_no_code =
        is_ndarray(src) || PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr());
    return runs_no_code ? argument_length(src, arg, what) : counted;
}

bool load_phases(py::handle src, Py_ssize_t n, std::vector<double> &out) {
    out.resize(static_cast<std::size_t>(n));
    // A 1-D float64 array: its items' float values are its elements, copied
    // with the data pointer and stride it has now.
    if (is_exact_ndarray(src) && has_element_type<double>(src)) {
        const ArrayRecord r = array_record(src);
        if (r.ndim == 1) {
            for (Py_ssize_t k = 0; k < n; ++k)
                std::memcpy(&out[std::size_t(k)], r.data + k * r.strides[0], sizeof(double));
            return true;
        }
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(src.ptr(), k));
        if (!item) throw py::error_already_set();
        if (!load_phase(item, out[std::size_t(k)])) return false;
    }
    return true;
}

std::size_t SignalArgument::bytes_per_point(py::handle src) {
    if (is_ndarray(src)) {
        const ArrayRecord r = array_record(src);
        if (is_stack(r))
            return has_element_type<cd>(src) && elementwise_addressable<cd>(r) ? 0 : 4 * sizeof(cd);
    }
    return sizeof(CMatrixView) + sizeof(py::object);
}

bool SignalArgument::load(py::handle src, Py_ssize_t n) {
    n_ = n;
    // An (n, 2, 2) array converted in one go gives each sub-array the values
    // its own conversion would.
    if (is_ndarray(src) && is_stack(array_record(src))) return load_stack(src);
    return load_items(src);
}

bool SignalArgument::load_stack(py::handle src) {
    py::object converted;
    if (!load_signal_array(src, converted)) return false;
    keep_.push_back(addressable(std::move(converted)));
    // The block as it is now; numpy's conversion keeps the extents.
    const ArrayRecord r = array_record(keep_.back());
    const auto element = static_cast<Py_intptr_t>(sizeof(cd));
    n_ = r.shape[0];
    base_ = reinterpret_cast<const cd *>(r.data);
    step_ = r.strides[0] / element;
    rs_ = r.strides[1] / element;
    cs_ = r.strides[2] / element;
    stacked_ = true;
    return true;
}

bool SignalArgument::load_items(py::handle src) {
    using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    constexpr auto element = static_cast<Py_intptr_t>(sizeof(cd));
    const std::size_t n = static_cast<std::size_t>(n_);
    keep_.reserve(n);
    views_->reserve(n);
    PyObject *list = PyList_Check(src.ptr()) ? src.ptr() : nullptr;
    for (Py_ssize_t i = 0; i < n_; ++i) {
        // numpy's record of each array and its extents (held apart from it)
        // are mostly not in cache: ask for those of the items a few places
        // ahead. Bounded by the list's length now: an item's conversion may
        // have run code of the caller's that shortened it.
        if (list) {
            const Py_ssize_t len = PyList_GET_SIZE(list);
            if (i + 2 * kLookAhead < len) prefetch(PyList_GET_ITEM(list, i + 2 * kLookAhead));
            if (i + kLookAhead < len) {
                PyObject *ahead = PyList_GET_ITEM(list, i + kLookAhead);
                if (is_exact_ndarray(ahead)) prefetch(array_record(ahead).shape);
            }
        }
        auto given = py::reinterpret_steal<py::object>(PySequence_GetItem(src.ptr(), i));
        if (!given) throw py::error_already_set();
        // The common case, a complex128 ndarray of the caller's, is viewed as
        // it is; anything else through numpy's conversion.
        py::object item;
        if (is_exact_ndarray(given) && has_element_type<cd>(given))
            item = std::move(given);
        else if (!load_signal_array(given, item))
            return false;
        ArrayRecord r = array_record(item);
        if (r.ndim != 2 || r.shape[0] != 2 || r.shape[1] != 2) {
            if (bad_ < 0) {
                bad_ = i;
                bad_shape_ = shape_text(r);
            }
            views_->emplace_back(nullptr, 0, 0, Stride(0, 0));
            keep_.push_back(std::move(item));
            continue;
        }
        if (!elementwise_addressable<cd>(r)) {
            item = addressable(std::move(item));
            r = array_record(item);
        }
        // The view is formed in place: one copied from a temporary stalls on
        // store forwarding, a noticeable part of a short call's cost.
        views_->emplace_back(reinterpret_cast<const cd *>(r.data), 2, 2,
                             Stride(r.strides[0] / element, r.strides[1] / element));
        keep_.push_back(std::move(item));
    }
    return true;
}

void SignalArgument::require_2x2() const {
    if (bad_ >= 0)
        throw py::value_error("list_Wx[" + std::to_string(bad_) + "] must be a 2x2 matrix, got shape " +
                              bad_shape_);
}

SignalMatrices SignalArgument::matrices() const {
    if (stacked_) return SignalMatrices(base_, step_, rs_, cs_);
    return SignalMatrices(views_->data());
}

bool load_parity(py::handle src, int &out) {
    PyObject *o = src.ptr();
    // numpy's bools, whose __index__ NumPy 2 removed. A floating value of any
    // type would otherwise be truncated by int(), so that 0.5 silently meant
    // even: only what operator.index takes.
    if (!PyLong_Check(o) && is_instance_of_type(src, numpy_scalar_types().bool_)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return refuse_if_not_convertible();
        out = truth;
        return true;
    }
    if (!PyIndex_Check(o)) return false;
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) return refuse_if_not_convertible();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) return refuse_if_not_convertible();
    if (overflow || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace trelvane
