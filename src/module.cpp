// Python binding: module entry, registration and the two bound functions.
//
// The functions are registered with a dispatch of their own rather than
// pybind11's: a refused call must answer at once with a message of bounded
// size (pybind11 quotes every argument in full, which takes seconds for a list
// of many matrices), an interrupt raised while that message is written must
// reach the caller, and the memory a call needs is checked as soon as the
// counts of its arguments are known, before any of them is converted.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "arguments.h"
#include "common.h"
#include "kernel.h"

namespace trelvane {
namespace {

// --- the main interpreter only ----------------------------------------------------

// The module keeps numpy's types and pybind11's state for the life of the
// process, which only the main interpreter has: a call from another one would
// use objects of an interpreter that may be gone (and has been seen to hang).
// Asked first in every call, before any of those objects is touched.
constexpr const char *kMainInterpreterOnly =
    "Trelvane can only be used from the main interpreter, not from a subinterpreter";

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// When a subinterpreter imports the module before the main interpreter has,
// CPython 3.13 runs the entry in the main interpreter on a thread state made
// for that one import (and bound to the thread for as long), then deletes it.
// pybind11 records the thread state it first sees as this thread's own; left
// there, that deleted one would be taken up again by the main interpreter's
// next call. Forgotten, pybind11 asks Python for the thread's state when it
// needs it, which is right in every case.
void forget_entry_thread_state() {
    auto &internals = py::detail::get_internals();
    if (PYBIND11_TLS_GET_VALUE(internals.tstate) == PyThreadState_Get())
        PYBIND11_TLS_DELETE_VALUE(internals.tstate);
}

// --- the functions' faces ---------------------------------------------------------

struct Parameter {
    const char *name;
    const char *type;  // as the signature shows it
};

constexpr Parameter kParameters[] = {
    {"vec_phi", "List[float]"},
    {"list_Wx", "List[numpy.ndarray[numpy.complex128]]"},
    {"bool_parity", "int"},
};
constexpr int kArity = 3;

struct Function {
    const char *name;
    const char *returns;
    bool gradient;

    // "(vec_phi: List[float], ...) -> returns"
    std::string signature() const {
        std::string s = "(";
        for (int k = 0; k < kArity; ++k) {
            if (k) s += ", ";
            s += std::string(kParameters[k].name) + ": " + kParameters[k].type;
        }
        return s + ") -> " + returns;
    }
};

constexpr Function kValues{"func_dorvel_A_map", "numpy.ndarray[numpy.float64]", false};
constexpr Function kGradient{"func_dorvel_gradA_map", "tuple", true};

// Thrown where an argument is not convertible: the call is refused with the
// TypeError that lists the signature.
struct Refused {};

// The arguments by position, then by keyword; false if any is missing, given
// twice or unknown, or if there are too many.
bool bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *bound[kArity]) {
    if (nargs > kArity) return false;
    for (int k = 0; k < kArity; ++k) bound[k] = k < nargs ? args[k] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        int k = 0;
        while (k < kArity && PyUnicode_CompareWithASCIIString(key, kParameters[k].name) != 0) ++k;
        if (k == kArity || bound[k]) return false;
        bound[k] = args[nargs + j];
    }
    for (int k = 0; k < kArity; ++k)
        if (!bound[k]) return false;
    return true;
}

// --- the message of a refused call --------------------------------------------------

// Bounds on how the arguments are quoted: a refused call answers in
// milliseconds with a message of a few kilobytes, whatever it was given.
constexpr Py_ssize_t kTextLimit = 1000;  // characters of one argument's text
constexpr Py_ssize_t kWholeUpTo = 32;    // items of a container quoted in full
constexpr Py_ssize_t kHeadItems = 3;     // items quoted of a longer one
constexpr Py_ssize_t kQuotedArguments = 8;
constexpr int kSummaryDepth = 2;  // levels of nested long containers summarised

// For a failed repr: an interrupt, SystemExit or MemoryError is thrown on;
// any other error is quoted as pybind11 quotes it.
void append_failed_repr(std::string &out) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw py::error_already_set();
    PyErr_Clear();
    out += "<repr raised Error>";
}

// The repr of `o`, cut after kTextLimit characters with a note of how long
// the whole is (`whole` units, or the repr's own length when -1).
void append_repr(std::string &out, PyObject *o, Py_ssize_t whole = -1,
                 const char *unit = "characters") {
    auto text = py::reinterpret_steal<py::object>(PyObject_Repr(o));
    if (!text) return append_failed_repr(out);
    const Py_ssize_t chars = PyUnicode_GET_LENGTH(text.ptr());
    const bool cut = chars > kTextLimit || whole >= 0;
    if (chars > kTextLimit) text = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, kTextLimit));
    const char *utf8 = text ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
    if (!utf8) return append_failed_repr(out);
    out += utf8;
    if (cut) out += "... (" + std::to_string(whole >= 0 ? whole : chars) + " " + unit + ")";
}

bool has_own_repr(PyObject *o, PyTypeObject &type) { return Py_TYPE(o)->tp_repr == type.tp_repr; }

void append_argument(std::string &out, PyObject *o, int depth = 0);

// The first items of a long container and its length, e.g. "[1, 2, 3, ...] (N items)".
void append_head(std::string &out, PyObject *o, Py_ssize_t n, int depth) {
    const bool dict = PyDict_Check(o);
    const bool frozen = PyFrozenSet_Check(o);
    const char *open = PyList_Check(o) ? "[" : PyTuple_Check(o) ? "(" : frozen ? "frozenset({" : "{";
    const char *close = PyList_Check(o) ? "...]" : PyTuple_Check(o) ? "...)" : frozen ? "...})" : "...}";
    out += open;
    // Items held while they are quoted: a repr may run code that changes the container.
    if (dict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (Py_ssize_t k = 0; k < kHeadItems && PyDict_Next(o, &pos, &key, &value); ++k) {
            const auto held_key = py::reinterpret_borrow<py::object>(key);
            const auto held_value = py::reinterpret_borrow<py::object>(value);
            append_argument(out, held_key.ptr(), depth + 1);
            out += ": ";
            append_argument(out, held_value.ptr(), depth + 1);
            out += ", ";
        }
    } else {
        const auto it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
        if (!it) throw py::error_already_set();
        for (Py_ssize_t k = 0; k < kHeadItems; ++k) {
            const auto item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
            if (!item) {
                // A set that changed size ends the head early; anything else passes.
                if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_RuntimeError))
                    throw py::error_already_set();
                PyErr_Clear();
                break;
            }
            append_argument(out, item.ptr(), depth + 1);
            out += ", ";
        }
    }
    out += close;
    out += " (" + std::to_string(n) + " items)";
}

// An argument as its repr shows it, but never long: a long list, tuple, dict
// or set by its first items and its length, a long str or bytes by its start
// and length, any other text cut after kTextLimit characters.
void append_argument(std::string &out, PyObject *o, int depth) {
    Py_ssize_t items = -1;
    if ((PyList_Check(o) && has_own_repr(o, PyList_Type)) ||
        (PyTuple_Check(o) && has_own_repr(o, PyTuple_Type)) ||
        (PyDict_Check(o) && has_own_repr(o, PyDict_Type)) ||
        (PySet_Check(o) && has_own_repr(o, PySet_Type)) ||
        (PyFrozenSet_Check(o) && has_own_repr(o, PyFrozenSet_Type)))
        items = PyObject_Length(o);
    Py_ssize_t chars = -1;
    const char *unit = "characters";
    if (PyUnicode_Check(o) && has_own_repr(o, PyUnicode_Type)) {
        chars = PyUnicode_GET_LENGTH(o);
    } else if ((PyBytes_Check(o) && has_own_repr(o, PyBytes_Type)) ||
               (PyByteArray_Check(o) && has_own_repr(o, PyByteArray_Type))) {
        chars = PyObject_Length(o);
        unit = "bytes";
    }
    if (items > kWholeUpTo && depth < kSummaryDepth) {
        append_head(out, o, items, depth);
    } else if (chars > kTextLimit) {
        // Only the start is quoted: the repr of a long text costs its length.
        const auto head = py::reinterpret_steal<py::object>(PySequence_GetSlice(o, 0, kTextLimit));
        if (!head) throw py::error_already_set();
        append_repr(out, head.ptr(), chars, unit);
    } else {
        append_repr(out, o);
    }
    // A Ctrl-C that came while only C code ran is taken here.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The refusal, worded as pybind11 words it: the function, its signature, and
// what it was invoked with.
void refuse(const Function &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::string msg = std::string(f.name) +
                      "(): incompatible function arguments. The following argument types are "
                      "supported:\n    1. " +
                      f.signature() + "\n\nInvoked with: ";
    for (Py_ssize_t k = 0; k < nargs && k < kQuotedArguments; ++k) {
        if (k) msg += ", ";
        append_argument(msg, args[k]);
    }
    if (nargs > kQuotedArguments) msg += ", ... (" + std::to_string(nargs) + " positional arguments)";
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0) {
        msg += nargs ? "; kwargs: " : "kwargs: ";
        for (Py_ssize_t j = 0; j < nkw && j < kQuotedArguments; ++j) {
            if (j) msg += ", ";
            msg += std::string(py::str(PyTuple_GET_ITEM(kwnames, j))) + "=";
            append_argument(msg, args[nargs + j]);
        }
        if (nkw > kQuotedArguments) msg += ", ... (" + std::to_string(nkw) + " keyword arguments)";
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// --- memory -------------------------------------------------------------------------

// The most memory a call can still be given, and where that bound comes from.
struct MemoryBound {
    std::size_t bytes;
    std::string what;
};

#if defined(__linux__)
// A number from a /proc file of "key value" lines (value in kB where the file says so).
bool read_proc_number(const char *path, const char *key, std::size_t &value) {
    std::FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    const std::size_t key_len = std::strlen(key);
    while (!found && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, key_len) != 0) continue;
        unsigned long long v = 0;
        found = std::sscanf(line + key_len, "%llu", &v) == 1;
        value = static_cast<std::size_t>(v);
    }
    std::fclose(f);
    return found;
}
#endif

// The address space; the memory this machine has left (available RAM and free
// swap), which a call beyond would take from other processes or end in the
// out-of-memory killer; and the address space an RLIMIT_AS leaves this process.
MemoryBound memory_bound() {
    MemoryBound bound{static_cast<std::size_t>(PTRDIFF_MAX), "the address space"};
#if defined(__linux__)
    std::size_t available_kib = 0, swap_kib = 0;
    if (read_proc_number("/proc/meminfo", "MemAvailable:", available_kib) &&
        read_proc_number("/proc/meminfo", "SwapFree:", swap_kib)) {
        const std::size_t left = saturating_mul(saturating_add(available_kib, swap_kib), 1024);
        if (left < bound.bytes)
            bound = {left, "the memory this machine has available (" + std::to_string(left) + " bytes)"};
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        std::size_t pages = 0;
        std::FILE *f = std::fopen("/proc/self/statm", "r");
        unsigned long long v = 0;
        if (f && std::fscanf(f, "%llu", &v) == 1) pages = static_cast<std::size_t>(v);
        if (f) std::fclose(f);
        const std::size_t used = saturating_mul(pages, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        const std::size_t left = lim.rlim_cur > used ? lim.rlim_cur - used : 0;
        if (left < bound.bytes)
            bound = {left, "what this process's address-space limit leaves it (" + std::to_string(left) +
                               " bytes)"};
    }
#endif
    return bound;
}

// Calls that need less than this are not measured against the bound: it spares
// them the reads of /proc, and they cannot take a machine's memory.
constexpr std::size_t kCheckFrom = std::size_t(64) << 20;

[[noreturn]] void refuse_memory(const Function &f, std::size_t need, const MemoryBound &bound) {
    const std::string amount =
        need == SIZE_MAX ? "more bytes than fit in a size" : std::to_string(need) + " bytes";
    // Beyond the address space no machine could hold it: say that first.
    const std::string limit =
        need > static_cast<std::size_t>(PTRDIFF_MAX) ? "the address space" : bound.what;
    PyErr_SetString(PyExc_MemoryError, (std::string(f.name) + " would need " + amount +
                                        " for its results and working memory, more than " + limit)
                                           .c_str());
    throw py::error_already_set();
}

// What a call holds while it runs, beyond what the caller gave it: the
// phases' copy and matrices, the results, and per point a row (values) or
// nothing further (derivatives), plus what the signal matrices' conversion
// holds. The derivatives' scratch comes from the kernel's plan, which gives a
// smaller team (down to one thread, one lane) where the whole team's does not
// fit. A call that cannot be held is refused with MemoryError before anything
// that grows with it is allocated, read or converted.
GradPlan check_memory(const Function &f, Py_ssize_t n_phi, Py_ssize_t n_x, std::size_t signal_bytes) {
    const std::size_t phases = std::size_t(n_phi), points = std::size_t(n_x);
    const std::size_t per_phase = sizeof(double) + sizeof(Mat2);
    const std::size_t results = f.gradient ? saturating_add(phases, 1) : 1;
    const std::size_t per_point = saturating_add(saturating_mul(results, sizeof(double)),
                                                 saturating_add(f.gradient ? 0 : sizeof(Row2), signal_bytes));
    const std::size_t fixed =
        saturating_add(saturating_mul(phases, per_phase), saturating_mul(points, per_point));
    // Also where a malformed OMP_NUM_THREADS is refused, before any work.
    const int threads = max_threads();
    GradPlan plan;
    if (f.gradient) plan = plan_gradA(n_x, int(n_phi), threads, SIZE_MAX);
    const std::size_t need = saturating_add(fixed, plan.scratch_bytes);
    if (need < kCheckFrom) return plan;
    const MemoryBound bound = memory_bound();
    if (need <= bound.bytes) return plan;
    if (f.gradient) {
        // A smaller team where the whole team's scratch does not fit; with
        // none that fits, the plan gives the scratch of one thread, one lane:
        // the least the call could do with.
        plan = plan_gradA(n_x, int(n_phi), threads, fixed < bound.bytes ? bound.bytes - fixed : 0);
        if (plan.threads > 0) return plan;
    }
    refuse_memory(f, saturating_add(fixed, plan.scratch_bytes), bound);
}

// --- the calls ------------------------------------------------------------------------

// A call's arguments as taken, and the plan its memory check made.
struct Arguments {
    std::vector<double> vec_phi;
    SignalArgument list_Wx;
    int bool_parity = 0;
    GradPlan plan;
};

Py_ssize_t counted(Py_ssize_t n) {
    if (n < 0) throw Refused();
    return n;
}

// Counts first (their own refusals and the memory check come before any
// conversion), then the arguments in order. An argument counted before the
// caller's code ran (another argument's __len__) is counted again where that
// reads nothing of the caller's, and checked again if it changed.
void take_arguments(const Function &f, PyObject *const given[kArity], Arguments &a) {
    Py_ssize_t n_phi = counted(argument_length(given[0], "vec_phi", "phases"));
    Py_ssize_t n_x = counted(argument_length(given[1], "list_Wx", "signal matrices"));
    std::size_t signal_bytes = SignalArgument::bytes_per_point(given[1]);
    a.plan = check_memory(f, n_phi, n_x, signal_bytes);

    const Py_ssize_t phases_now = counted(length_now(given[0], n_phi, "vec_phi", "phases"));
    if (phases_now != n_phi) a.plan = check_memory(f, n_phi = phases_now, n_x, signal_bytes);
    if (!load_phases(given[0], n_phi, a.vec_phi)) throw Refused();

    const Py_ssize_t points_now = counted(length_now(given[1], n_x, "list_Wx", "signal matrices"));
    const std::size_t signal_bytes_now = SignalArgument::bytes_per_point(given[1]);
    if (points_now != n_x || signal_bytes_now != signal_bytes)
        a.plan = check_memory(f, n_phi, n_x = points_now, signal_bytes = signal_bytes_now);
    if (!a.list_Wx.load(given[1], n_x)) throw Refused();
    if (a.list_Wx.size() != n_x) a.plan = check_memory(f, n_phi, a.list_Wx.size(), signal_bytes);

    if (!load_parity(given[2], a.bool_parity)) throw Refused();
}

[[noreturn]] void refuse_empty_phases() {
    throw py::value_error("vec_phi is empty: at least one phase is required");
}

py::object values_call(Arguments &a) {
    if (a.vec_phi.empty()) refuse_empty_phases();
    a.list_Wx.require_2x2();
    const int n_phi = int(a.vec_phi.size());
    const int n_x = int(a.list_Wx.size());

    // The result first: if it cannot be allocated, no work has been done.
    py::array_t<double> result(static_cast<py::ssize_t>(n_x));
    RMatrixView values = py_array_to_matrix_map<double>(result);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(std::move(a.vec_phi));
    reused_vector<Row2> rows;
    rows->resize(static_cast<std::size_t>(n_x));
    loop_A_map(a.list_Wx.matrices(), vec_phase_mat, *rows, a.bool_parity == 0, values.data(), n_x,
               n_phi);
    return std::move(result);
}

py::object gradient_call(Arguments &a) {
    if (a.vec_phi.empty() && a.list_Wx.size() != 0) refuse_empty_phases();
    a.list_Wx.require_2x2();
    const int n_phi = int(a.vec_phi.size());
    const int n_x = int(a.list_Wx.size());

    // Both results before any loop: a size too large to allocate ends the call
    // here with MemoryError. The derivatives are written straight into numpy's
    // memory, first touched by the threads that compute them.
    py::array_t<double> grad({static_cast<py::ssize_t>(n_x), static_cast<py::ssize_t>(n_phi)});
    py::array_t<double> values(static_cast<py::ssize_t>(n_x));
    RMatrixView mat_gradA = py_array_to_matrix_map<double>(grad);
    RMatrixView vec_A = py_array_to_matrix_map<double>(values);

    const std::vector<Mat2> vec_phase_mat = get_phase_matrices(std::move(a.vec_phi));
    if (n_x > 0)
        loop_gradA(a.list_Wx.matrices(), vec_phase_mat, a.bool_parity == 0, mat_gradA, vec_A.data(),
                   n_x, n_phi, a.plan);
    return py::make_tuple(grad, values);
}

// One call: the arguments bound, taken and run, every failure a Python
// exception (pybind11's translation for C++ ones).
PyObject *call(const Function &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        try {
            // A call that matches no signature is refused as anywhere else.
            PyObject *bound[kArity];
            if (!bind_arguments(args, nargs, kwnames, bound)) throw Refused();
            if (!in_main_interpreter()) throw py::import_error(kMainInterpreterOnly);
            Arguments a;
            take_arguments(f, bound, a);
            return (f.gradient ? gradient_call(a) : values_call(a)).release().ptr();
        } catch (Refused &) {
            refuse(f, args, nargs, kwnames);
            return nullptr;
        }
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject *func_dorvel_A_map(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call(kValues, args, nargs, kwnames);
}

PyObject *func_dorvel_gradA_map(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    return call(kGradient, args, nargs, kwnames);
}

// "name(signature)\n\nno doc\n", the form pybind11 gives a function's __doc__.
const char *docstring(const Function &f) {
    static std::string docs[2];
    std::string &doc = docs[f.gradient ? 1 : 0];
    doc = std::string(f.name) + f.signature() + "\n\nno doc\n";
    return doc.c_str();
}

PyMethodDef g_methods[] = {
    {kValues.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func_dorvel_A_map)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {kGradient.name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func_dorvel_gradA_map)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void init_module(py::module_ &m) {
    m.doc() = "no doc";
    g_methods[0].ml_doc = docstring(kValues);
    g_methods[1].ml_doc = docstring(kGradient);
    if (PyModule_AddFunctions(m.ptr(), g_methods) != 0) throw py::error_already_set();
}

}  // namespace
}  // namespace trelvane

static pybind11::module_::module_def trelvane_module_def;

// pybind11's standard entry, refusing subinterpreters before pybind11's
// state is made in one. (An interpreter that imports the module after the
// main one has gets a copy of its functions without this entry running: the
// calls refuse it there.)
PYBIND11_PLUGIN_IMPL(Trelvane) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (!trelvane::in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, trelvane::kMainInterpreterOnly);
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = pybind11::module_::create_extension_module("Trelvane", nullptr, &trelvane_module_def);
    try {
        trelvane::init_module(m);
        trelvane::forget_entry_thread_state();
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
