// Python binding: module entry, registration and the two bound functions.
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common.h"
#include "kernel.h"

namespace py = pybind11;
using trelvane::cd;

using SignalArray = py::array_t<cd, py::array::forcecast>;

// The argument types, distinct from plain vectors so that their conversions
// can carry the names the signatures show, refuse counts beyond 32 bits, and
// take arrays in whole where that gives the same values as item by item.
struct PhaseList : std::vector<double> {};

// The signal matrices: either one complex128 array of shape (n, 2, 2), whose
// n sub-arrays are the matrices, or one complex128 array per item.
struct SignalList {
    py::object stacked;  // null unless the matrices came as one array
    std::vector<py::array> items;
    bool is_stacked() const { return static_cast<bool>(stacked); }
    std::size_t size() const {
        return is_stacked() ? static_cast<std::size_t>(py::detail::array_proxy(stacked.ptr())->dimensions[0])
                            : items.size();
    }
};

// The parity: an integer in the 32-bit range.
struct Parity {
    int value = 0;
};

namespace pybind11 {
namespace detail {

inline bool plain_sequence(handle src) {
    return isinstance<sequence>(src) && !isinstance<bytes>(src) && !isinstance<str>(src);
}

// Lengths beyond the 32-bit counts are refused as soon as the length is known,
// before any item is converted.
inline Py_ssize_t checked_length(handle src, const char *arg, const char *what) {
    const Py_ssize_t n = PySequence_Size(src.ptr());
    if (n < 0) throw error_already_set();
    if (n > INT32_MAX)
        throw value_error(std::string(arg) + " holds " + std::to_string(n) + " " + what +
                          "; at most " + std::to_string(INT32_MAX) + " are supported");
    return n;
}

inline bool is_exact_ndarray(handle h) { return Py_TYPE(h.ptr()) == npy_api::get().PyArray_Type_; }

// numpy's type `name` (numpy stays loaded once imported).
inline PyObject *numpy_type(const char *name, PyObject *&cache) {
    if (!cache) cache = object(module_::import("numpy").attr(name)).release().ptr();
    return cache;
}

inline bool is_numpy_instance(handle h, const char *name, PyObject *&cache) {
    const int r = PyObject_IsInstance(h.ptr(), numpy_type(name, cache));
    if (r < 0) throw error_already_set();
    return r == 1;
}

template <>
struct type_caster<PhaseList> {
    PYBIND11_TYPE_CASTER(PhaseList, const_name("List[float]"));

    bool load(handle src, bool convert) {
        if (!plain_sequence(src)) return false;
        const Py_ssize_t n = checked_length(src, "vec_phi", "phases");
        value.clear();
        // A 1-D float64 array: its items' float values are its elements.
        if (is_exact_ndarray(src)) {
            auto arr = reinterpret_borrow<array>(src);
            if (arr.ndim() == 1 && trelvane::has_element_type<double>(arr)) {
                value.resize(static_cast<std::size_t>(n));
                const char *p = static_cast<const char *>(arr.data());
                for (Py_ssize_t k = 0; k < n; ++k)
                    std::memcpy(&value[k], p + k * arr.strides(0), sizeof(double));
                return true;
            }
        }
        value.reserve(static_cast<std::size_t>(n));
        static PyObject *complexfloating = nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
            object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), k));
            if (!item) throw error_already_set();
            // Floats and their subclasses (numpy.float64 among them) hold their
            // double; reading it directly is what the general conversion does.
            if (PyFloat_Check(item.ptr())) {
                value.push_back(PyFloat_AS_DOUBLE(item.ptr()));
                continue;
            }
            // numpy's complex scalars would give their real part (with only a
            // warning); refused like Python's complex numbers.
            if (!PyLong_CheckExact(item.ptr()) &&
                is_numpy_instance(item, "complexfloating", complexfloating))
                return false;
            make_caster<double> conv;
            if (!conv.load(item, convert)) return false;
            value.push_back(cast_op<double>(conv));
        }
        return true;
    }
};

// Only integers are taken: objects with __index__, and numpy's bools (whose
// __index__ NumPy 2 removed). A floating value of any type would otherwise be
// truncated by int(), so that 0.5 silently meant even.
template <>
struct type_caster<Parity> {
    PYBIND11_TYPE_CASTER(Parity, const_name("int"));
    bool load(handle src, bool convert) {
        static PyObject *numpy_bool = nullptr;
        if (!PyLong_Check(src.ptr()) && is_numpy_instance(src, "bool_", numpy_bool)) {
            const int truth = PyObject_IsTrue(src.ptr());
            if (truth < 0) throw error_already_set();
            value.value = truth;
            return true;
        }
        if (PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
        make_caster<int> conv;
        if (!conv.load(src, convert)) return false;
        value.value = cast_op<int>(conv);
        return true;
    }
};

template <>
struct type_caster<SignalList> {
    PYBIND11_TYPE_CASTER(SignalList, const_name("List[numpy.ndarray[numpy.complex128]]"));

    bool load(handle src, bool convert) {
        if (!plain_sequence(src)) return false;
        const Py_ssize_t n = checked_length(src, "list_Wx", "signal matrices");
        value = SignalList();
        // An (n, 2, 2) array converted in one go gives each sub-array the
        // values its own conversion would.
        if (npy_api::get().PyArray_Check_(src.ptr())) {
            auto arr = reinterpret_borrow<array>(src);
            if (arr.ndim() == 3 && arr.shape(1) == 2 && arr.shape(2) == 2) {
                value.stacked = SignalArray::ensure(src);
                if (!value.stacked) return false;
                return true;
            }
        }
        value.items.reserve(static_cast<std::size_t>(n));
        const object complex128 = dtype::of<cd>();
        for (Py_ssize_t i = 0; i < n; ++i) {
            object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
            if (!item) throw error_already_set();
            // The common case, a complex128 ndarray, is passed on as it is.
            if (is_exact_ndarray(item) && array_proxy(item.ptr())->descr == complex128.ptr()) {
                value.items.push_back(reinterpret_steal<array>(item.release()));
                continue;
            }
            make_caster<SignalArray> conv;
            if (!conv.load(item, convert)) return false;
            value.items.push_back(cast_op<SignalArray &&>(std::move(conv)));
        }
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace {

using namespace trelvane;

std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

std::string not_2x2(std::size_t i, const std::string &shape) {
    return "list_Wx[" + std::to_string(i) + "] must be a 2x2 matrix, got shape " + shape;
}

constexpr std::size_t kLookAhead = 8;

inline void prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Arrays whose memory the views cannot address element by element
// (misaligned, or strides that are not whole elements) are read from a C-order
// copy, which the call's own list keeps alive.
py::array addressable(py::array a) {
    if (elementwise_addressable<cd>(a)) return a;
    return SignalArray::ensure(a.attr("copy")());
}

// The signal matrices where they lie, refusing any that is not 2x2. One
// (n, 2, 2) array needs no per-point views; a list gets one view per item, in
// `views`.
SignalMatrices view_signal_matrices(SignalList &list_Wx, std::vector<CMatrixView> &views) {
    if (list_Wx.is_stacked()) {
        list_Wx.stacked = addressable(py::reinterpret_borrow<py::array>(list_Wx.stacked));
        const auto a = py::reinterpret_borrow<py::array>(list_Wx.stacked);
        const auto element = static_cast<py::ssize_t>(sizeof(cd));
        return SignalMatrices(static_cast<const cd *>(a.data()), a.strides(0) / element,
                              a.strides(1) / element, a.strides(2) / element);
    }
    using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    constexpr auto element = static_cast<Py_intptr_t>(sizeof(cd));
    const std::size_t n = list_Wx.items.size();
    views.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each array's record and its shape (held apart from it) are mostly
        // not in cache: ask for those of the arrays a few items ahead.
        if (i + 2 * kLookAhead < n) prefetch(list_Wx.items[i + 2 * kLookAhead].ptr());
        if (i + kLookAhead < n) prefetch(py::detail::array_proxy(list_Wx.items[i + kLookAhead].ptr())->dimensions);
        py::array &a = list_Wx.items[i];
        // The common case, a 2x2 complex128 array the view can address, read
        // straight from numpy's record of the array and its view formed in
        // place: one copied from a temporary stalls on store forwarding, a
        // noticeable part of a short call's cost.
        const auto *r = py::detail::array_proxy(a.ptr());
        if (r->nd == 2 && r->dimensions[0] == 2 && r->dimensions[1] == 2 && has_element_type<cd>(a) &&
            elementwise_addressable<cd>(a)) {
            views.emplace_back(reinterpret_cast<const cd *>(r->data), 2, 2,
                               Stride(r->strides[0] / element, r->strides[1] / element));
            continue;
        }
        if (a.ndim() != 2 || a.shape(0) != 2 || a.shape(1) != 2) throw py::value_error(not_2x2(i, shape_text(a)));
        a = addressable(a);
        views.push_back(py_array_to_matrix_map<cd>(a));
    }
    return SignalMatrices(views);
}

// Counts as the 32-bit values the loops take; the casters have already
// refused longer sequences.
int count32(std::size_t n) { return static_cast<int>(n); }

py::array_t<double, py::array::forcecast> func_dorvel_A_map(PhaseList vec_phi,
                                                             SignalList list_Wx,
                                                             Parity bool_parity) {
    if (vec_phi.empty())
        throw py::value_error("vec_phi is empty: at least one phase is required");
    const int n_phi = count32(vec_phi.size());
    reused_vector<CMatrixView> views;
    const SignalMatrices vec_Wx_map = view_signal_matrices(list_Wx, *views);
    const int n_x = count32(list_Wx.size());

    // The result first: if it cannot be allocated, no work has been done.
    py::array_t<double, py::array::forcecast> result(static_cast<py::ssize_t>(n_x));
    RMatrixView values = py_array_to_matrix_map<double>(result);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(vec_phi);
    reused_vector<Row2> rows;
    rows->resize(static_cast<std::size_t>(n_x));
    loop_A_map(vec_Wx_map, vec_phase_mat, *rows, bool_parity.value == 0, values.data(), n_x, n_phi);
    return result;
}

py::tuple func_dorvel_gradA_map(PhaseList vec_phi, SignalList list_Wx, Parity bool_parity) {
    if (vec_phi.empty() && list_Wx.size() != 0)
        throw py::value_error("vec_phi is empty: at least one phase is required");
    const int n_phi = count32(vec_phi.size());
    reused_vector<CMatrixView> views;
    const SignalMatrices vec_Wx_map = view_signal_matrices(list_Wx, *views);
    const int n_x = count32(list_Wx.size());

    // Both results before any loop: a size too large to allocate ends the call
    // here with MemoryError. The derivatives are written straight into numpy's
    // memory, first touched by the threads that compute them.
    py::array_t<double> grad({static_cast<py::ssize_t>(n_x), static_cast<py::ssize_t>(n_phi)});
    py::array_t<double> values(static_cast<py::ssize_t>(n_x));
    RMatrixView mat_gradA = py_array_to_matrix_map<double>(grad);
    RMatrixView vec_A = py_array_to_matrix_map<double>(values);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(vec_phi);
    loop_gradA(vec_Wx_map, vec_phase_mat, bool_parity.value == 0, mat_gradA, vec_A.data(), n_x, n_phi);
    return py::make_tuple(grad, values);
}

}  // namespace

static void init_module(py::module_ &m) {
    m.doc() = "no doc";
    m.def("func_dorvel_A_map", &func_dorvel_A_map, "no doc", py::arg("vec_phi"),
          py::arg("list_Wx"), py::arg("bool_parity"));
    m.def("func_dorvel_gradA_map", &func_dorvel_gradA_map, "no doc", py::arg("vec_phi"),
          py::arg("list_Wx"), py::arg("bool_parity"));
}

PYBIND11_MODULE(Trelvane, m) { init_module(m); }
