// Python binding: module entry, registration and the two bound functions.
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common.h"
#include "kernel.h"

namespace py = pybind11;
using trelvane::cd;

// The argument types, distinct from plain vectors so that their conversions
// can carry the names the signatures show, refuse counts beyond 32 bits, and
// take arrays in whole where that gives the same values as item by item.

// The phases: converted item by item, or a 1-D float64 array held as it is
// and read only when the call has checked that it can be done, so that a
// broadcast array of billions of phases costs nothing before that check.
struct PhaseList {
    std::vector<double> items;
    py::object array;  // null unless the phases are that array's elements (py::array is never null)
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::vector<double> take() {
        if (!array) return std::move(items);
        const auto a = py::reinterpret_borrow<py::array>(array);
        std::vector<double> v(count);
        const char *p = static_cast<const char *>(a.data());
        const py::ssize_t step = a.strides(0);
        for (std::size_t k = 0; k < count; ++k)
            std::memcpy(&v[k], p + static_cast<py::ssize_t>(k) * step, sizeof(double));
        return v;
    }
};

// The signal matrices: either one complex128 array of shape (n, 2, 2), whose
// n sub-arrays are the matrices, or one complex128 array per item.
struct SignalList {
    py::object stacked;  // null unless the matrices came as one array
    std::vector<py::array> items;
    bool is_stacked() const { return static_cast<bool>(stacked); }
    std::size_t size() const {
        return is_stacked() ? static_cast<std::size_t>(py::reinterpret_borrow<py::array>(stacked).shape(0))
                            : items.size();
    }
};

// The parity: an integer in the 32-bit range.
struct Parity {
    int value = 0;
};

namespace pybind11 {
namespace detail {

// The module keeps numpy's types and pybind11's state for the life of the
// process, which only the main interpreter has: a call from another one
// would use objects of an interpreter that may be gone (and has been seen to
// hang). Asked first in every call, before any of those objects is touched.
constexpr const char *kMainInterpreterOnly =
    "Trelvane can only be used from the main interpreter, not from a subinterpreter";

inline bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

inline void require_main_interpreter() {
    if (!in_main_interpreter()) throw import_error(kMainInterpreterOnly);
}

// The errors by which a value says that it has no such conversion: the call
// is then refused with the TypeError that lists the signature. Any other
// error (an interrupt, MemoryError, the caller's own exception) is passed on
// unchanged.
inline bool not_convertible(const error_already_set &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
           e.matches(PyExc_OverflowError);
}

inline bool refuse_if_not_convertible() {
    error_already_set e;
    if (not_convertible(e)) return false;
    throw std::move(e);
}

inline bool plain_sequence(handle src) {
    return isinstance<sequence>(src) && !isinstance<bytes>(src) && !isinstance<str>(src);
}

// The number of items: an array's first extent (its __len__ may say
// otherwise in a subclass), or the sequence's length. Counts beyond 32 bits
// are refused as soon as they are known, before any item is converted.
// Returns -1 for a 0-d array, which has no items.
inline Py_ssize_t checked_length(handle src, const char *arg, const char *what) {
    Py_ssize_t n;
    if (npy_api::get().PyArray_Check_(src.ptr())) {
        const auto arr = reinterpret_borrow<array>(src);
        if (arr.ndim() == 0) return -1;
        n = arr.shape(0);
    } else {
        n = PySequence_Size(src.ptr());
        if (n < 0) throw error_already_set();
    }
    if (n > INT32_MAX)
        throw value_error(std::string(arg) + " holds " + std::to_string(n) + " " + what +
                          "; at most " + std::to_string(INT32_MAX) + " are supported");
    return n;
}

inline bool is_exact_ndarray(handle h) { return Py_TYPE(h.ptr()) == npy_api::get().PyArray_Type_; }

// numpy's scalar types that the conversions single out (numpy stays loaded
// once imported).
struct NumpyScalarTypes {
    object complexfloating, bool_;
};

inline const NumpyScalarTypes &numpy_scalar_types() {
    PYBIND11_CONSTINIT static gil_safe_call_once_and_store<NumpyScalarTypes> storage;
    return storage
        .call_once_and_store_result([] {
            const module_ numpy = module_::import("numpy");
            return NumpyScalarTypes{numpy.attr("complexfloating"), numpy.attr("bool_")};
        })
        .get_stored();
}

// Asks the type itself, so that no attribute of the object is looked up.
inline bool is_instance_of_type(handle h, const object &type) {
    return PyType_IsSubtype(Py_TYPE(h.ptr()), reinterpret_cast<PyTypeObject *>(type.ptr())) != 0;
}

// One phase: the interpreter's conversion to float, each of the item's own
// conversion functions called at most once.
inline bool load_phase(handle item, double &out) {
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
    const auto as_float = reinterpret_steal<object>(PyNumber_Float(o));
    if (!as_float) return refuse_if_not_convertible();
    out = PyFloat_AS_DOUBLE(as_float.ptr());
    return true;
}

template <>
struct type_caster<PhaseList> {
    PYBIND11_TYPE_CASTER(PhaseList, const_name("List[float]"));

    bool load(handle src, bool) {
        require_main_interpreter();
        if (!plain_sequence(src)) return false;
        const Py_ssize_t n = checked_length(src, "vec_phi", "phases");
        if (n < 0) return false;
        value = PhaseList();
        value.count = static_cast<std::size_t>(n);
        // A 1-D float64 array: its items' float values are its elements.
        if (is_exact_ndarray(src)) {
            auto arr = reinterpret_borrow<array>(src);
            if (arr.ndim() == 1 && trelvane::has_element_type<double>(arr)) {
                value.array = std::move(arr);
                return true;
            }
        }
        value.items.resize(value.count);
        for (Py_ssize_t k = 0; k < n; ++k) {
            object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), k));
            if (!item) throw error_already_set();
            if (!load_phase(item, value.items[static_cast<std::size_t>(k)])) return false;
        }
        return true;
    }
};

// Only what operator.index takes, and numpy's bools (whose __index__ NumPy 2
// removed). A floating value of any type would otherwise be truncated by
// int(), so that 0.5 silently meant even.
template <>
struct type_caster<Parity> {
    PYBIND11_TYPE_CASTER(Parity, const_name("int"));
    bool load(handle src, bool) {
        PyObject *o = src.ptr();
        if (!PyLong_Check(o) && is_instance_of_type(src, numpy_scalar_types().bool_)) {
            const int truth = PyObject_IsTrue(o);
            if (truth < 0) return refuse_if_not_convertible();
            value.value = truth;
            return true;
        }
        if (!PyIndex_Check(o)) return false;
        const auto index = reinterpret_steal<object>(PyNumber_Index(o));
        if (!index) return refuse_if_not_convertible();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) return refuse_if_not_convertible();
        if (overflow || v < INT32_MIN || v > INT32_MAX) return false;
        value.value = static_cast<int>(v);
        return true;
    }
};

using SignalArray = array_t<trelvane::cd, array::forcecast>;

// numpy's conversion with forced casting into a complex128 base-class array,
// refused only when numpy finds the value not convertible.
inline bool load_signal_array(handle src, array &out) {
    try {
        out = SignalArray(reinterpret_borrow<object>(src));
        return true;
    } catch (error_already_set &e) {
        if (not_convertible(e)) return false;
        throw;
    }
}

template <>
struct type_caster<SignalList> {
    PYBIND11_TYPE_CASTER(SignalList, const_name("List[numpy.ndarray[numpy.complex128]]"));

    bool load(handle src, bool) {
        if (!plain_sequence(src)) return false;
        const Py_ssize_t n = checked_length(src, "list_Wx", "signal matrices");
        if (n < 0) return false;
        value = SignalList();
        // An (n, 2, 2) array converted in one go gives each sub-array the
        // values its own conversion would.
        if (npy_api::get().PyArray_Check_(src.ptr())) {
            const auto arr = reinterpret_borrow<array>(src);
            if (arr.ndim() == 3 && arr.shape(1) == 2 && arr.shape(2) == 2) {
                array stacked;
                if (!load_signal_array(src, stacked)) return false;
                value.stacked = std::move(stacked);
                return true;
            }
        }
        value.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
            if (!item) throw error_already_set();
            // The common case, a complex128 ndarray, is passed on as it is.
            if (is_exact_ndarray(item) && trelvane::has_element_type<trelvane::cd>(item)) {
                value.items.push_back(reinterpret_steal<array>(item.release()));
                continue;
            }
            value.items.emplace_back();
            if (!load_signal_array(item, value.items.back())) return false;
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
    return py::detail::SignalArray::ensure(a.attr("copy")());
}

// The signal matrices where they lie, refusing any that is not 2x2. One
// (n, 2, 2) array needs no per-point views; a list gets one view per item, in
// `views`.
SignalMatrices view_signal_matrices(SignalList &list_Wx, std::vector<CMatrixView> &views) {
    if (list_Wx.is_stacked()) {
        const py::array a = addressable(py::reinterpret_borrow<py::array>(list_Wx.stacked));
        list_Wx.stacked = a;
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
        // noticeable part of a short call's cost. (The public accessors,
        // bounds-checked, cost some 17 % of the per-point time here.)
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

std::size_t times(std::size_t a, std::size_t b) {
    return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

std::size_t plus(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// What the machine can give a process at most: RAM and swap, the bound of
// Linux's default overcommit rule for one allocation.
std::size_t machine_memory() {
#if defined(__linux__)
    struct sysinfo si;
    if (sysinfo(&si) == 0) return times(plus(si.totalram, si.totalswap), si.mem_unit);
#endif
    return SIZE_MAX;
}

// A call whose results and working memory (phases, their matrices and a row
// or view per point) cannot be held is refused with MemoryError before
// anything large is allocated or read. Left to the allocations themselves,
// broadcast inputs that cost nothing could make a call copy gigabytes of
// phases first, or ask numpy for more than the address space.
void check_memory(const char *function, std::size_t bytes) {
    if (bytes < (std::size_t(1) << 30)) return;  // spares ordinary calls the system call
    const std::size_t addressable = PTRDIFF_MAX;
    const std::size_t machine = machine_memory();
    if (bytes <= addressable && bytes <= machine) return;
    const std::string limit = bytes > addressable
                                  ? "the address space"
                                  : "this machine's memory (" + std::to_string(machine) + " bytes)";
    const std::string amount = bytes == SIZE_MAX ? "more bytes than fit in a size"
                                                 : std::to_string(bytes) + " bytes";
    PyErr_SetString(PyExc_MemoryError, (std::string(function) + " would need " + amount +
                                        " for its results and working memory, more than " + limit)
                                           .c_str());
    throw py::error_already_set();
}

std::size_t phase_bytes(const PhaseList &vec_phi) {
    return times(vec_phi.size(), sizeof(double) + sizeof(Mat2));
}

std::size_t view_bytes(const SignalList &list_Wx) {
    return list_Wx.is_stacked() ? 0 : sizeof(CMatrixView);
}

py::array_t<double, py::array::forcecast> func_dorvel_A_map(PhaseList vec_phi,
                                                             SignalList list_Wx,
                                                             Parity bool_parity) {
    if (vec_phi.empty())
        throw py::value_error("vec_phi is empty: at least one phase is required");
    const int n_phi = count32(vec_phi.size());
    const int n_x = count32(list_Wx.size());
    check_memory("func_dorvel_A_map",
                 plus(phase_bytes(vec_phi),
                      times(list_Wx.size(), sizeof(double) + sizeof(Row2) + view_bytes(list_Wx))));
    reused_vector<CMatrixView> views;
    const SignalMatrices vec_Wx_map = view_signal_matrices(list_Wx, *views);

    // The result first: if it cannot be allocated, no work has been done.
    py::array_t<double, py::array::forcecast> result(static_cast<py::ssize_t>(n_x));
    RMatrixView values = py_array_to_matrix_map<double>(result);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(vec_phi.take());
    reused_vector<Row2> rows;
    rows->resize(static_cast<std::size_t>(n_x));
    loop_A_map(vec_Wx_map, vec_phase_mat, *rows, bool_parity.value == 0, values.data(), n_x, n_phi);
    return result;
}

py::tuple func_dorvel_gradA_map(PhaseList vec_phi, SignalList list_Wx, Parity bool_parity) {
    if (vec_phi.empty() && list_Wx.size() != 0)
        throw py::value_error("vec_phi is empty: at least one phase is required");
    const int n_phi = count32(vec_phi.size());
    const int n_x = count32(list_Wx.size());
    const std::size_t per_point =
        plus(times(vec_phi.size() + 1, sizeof(double)), view_bytes(list_Wx));
    check_memory("func_dorvel_gradA_map",
                 plus(phase_bytes(vec_phi), times(list_Wx.size(), per_point)));
    reused_vector<CMatrixView> views;
    const SignalMatrices vec_Wx_map = view_signal_matrices(list_Wx, *views);

    // Both results before any loop: a size too large to allocate ends the call
    // here with MemoryError. The derivatives are written straight into numpy's
    // memory, first touched by the threads that compute them.
    py::array_t<double> grad({static_cast<py::ssize_t>(n_x), static_cast<py::ssize_t>(n_phi)});
    py::array_t<double> values(static_cast<py::ssize_t>(n_x));
    RMatrixView mat_gradA = py_array_to_matrix_map<double>(grad);
    RMatrixView vec_A = py_array_to_matrix_map<double>(values);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(vec_phi.take());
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

static py::module_::module_def trelvane_module_def;

// pybind11's standard entry, refusing subinterpreters before pybind11's
// state is made in one. (An interpreter that imports the module after the
// main one has gets a copy of its functions without this entry running: the
// calls refuse it there.)
PYBIND11_PLUGIN_IMPL(Trelvane) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (!py::detail::in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, py::detail::kMainInterpreterOnly);
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("Trelvane", nullptr, &trelvane_module_def);
    try {
        init_module(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
