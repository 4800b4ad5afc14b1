"""The module's face to Python: registration and docstrings, argument
conversion, refused calls, the result arrays and the interpreter version gate.

The numbers themselves are checked against the pure-Python reference only as
far as needed to show that a conversion delivered the right values; the
arithmetic has its own tests.
"""
import os
import re
import subprocess
import sys
import textwrap
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Trelvane
from cases import ArraySub, AsFloat, AsIndex, FloatSub, HugeLen, Seq, StrSub
from reference import NAMES, REFERENCE, arrays, result_shapes, same_bits, same_result
from runtime import run_script

A_NAME, GRAD_NAME = NAMES

_ARGS = "(vec_phi: List[float], list_Wx: List[numpy.ndarray[numpy.complex128]], bool_parity: int)"
SIGNATURE = {
    A_NAME: _ARGS + " -> numpy.ndarray[numpy.float64]",
    GRAD_NAME: _ARGS + " -> tuple",
}

# Every entry distinct and W(0,1) != W(1,0), so that a transposed, reversed or
# misread matrix changes the result of either parity.
W1 = np.array([[0.6 + 0.2j, 0.3 - 0.5j], [-0.1 + 0.4j, 0.7 - 0.3j]])
W2 = np.array([[0.8, 0.6j], [0.6j, 0.8]])
W3 = np.array([[-0.25 + 0.5j, 0.125j], [0.75, -0.5 - 0.25j]])
PHI = [0.5, -1.25, 0.75]


def assert_usable():
    """A failed call must leave both functions working."""
    for name in NAMES:
        got = getattr(Trelvane, name)(PHI, [W1, W2], 1)
        assert same_result(got, REFERENCE[name](PHI, [W1, W2], 1)), name


def incompatible_prefix(name):
    return (name + "(): incompatible function arguments. The following argument types are "
            "supported:\n    1. " + SIGNATURE[name] + "\n\nInvoked with: ")


def assert_refused(name, *args, **kwargs):
    """The call is refused by the argument matching; returns the text after 'Invoked with: '."""
    with pytest.raises(TypeError) as info:
        getattr(Trelvane, name)(*args, **kwargs)
    assert type(info.value) is TypeError
    message = str(info.value)
    prefix = incompatible_prefix(name)
    assert message.startswith(prefix), message
    assert_usable()
    return message[len(prefix):]


# --- registration ----------------------------------------------------------

def test_module_docstring():
    assert Trelvane.__doc__ == "no doc"
    assert Trelvane.__name__ == "Trelvane"


def test_module_holds_exactly_the_two_functions_in_registration_order():
    own = [k for k in vars(Trelvane) if not (k.startswith("__") and k.endswith("__"))]
    assert own == NAMES


def test_function_objects(name):
    f = getattr(Trelvane, name)
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__name__ == name
    assert f.__module__ == "Trelvane"
    assert f.__doc__ == name + SIGNATURE[name] + "\n\nno doc\n"


def test_import_does_not_import_numpy(tmp_path):
    code = textwrap.dedent("""
        import sys
        import Trelvane
        assert 'numpy' not in sys.modules, 'numpy imported by the module'
        assert callable(Trelvane.func_dorvel_A_map)
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


# --- how the arguments are passed -------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    pytest.param((PHI, [W1, W3], 1), {}, id="positional"),
    pytest.param((), dict(vec_phi=PHI, list_Wx=[W1, W3], bool_parity=1), id="keywords"),
    pytest.param((), dict(bool_parity=1, list_Wx=[W1, W3], vec_phi=PHI), id="keywords-reversed"),
    pytest.param((PHI,), dict(bool_parity=1, list_Wx=[W1, W3]), id="mixed"),
    pytest.param((PHI, [W1, W3]), dict(bool_parity=1), id="last-by-keyword"),
])
def test_argument_passing_styles(name, args, kwargs):
    got = getattr(Trelvane, name)(*args, **kwargs)
    assert same_result(got, REFERENCE[name](PHI, [W1, W3], 1))


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((), {}, id="no-arguments"),
    pytest.param((PHI, [W1]), {}, id="missing-bool_parity"),
    pytest.param((), dict(list_Wx=[W1], bool_parity=0), id="missing-vec_phi"),
    pytest.param((PHI, [W1], 0, 0), {}, id="fourth-positional"),
    pytest.param((PHI, [W1], 0), dict(parity=0), id="unknown-keyword"),
    pytest.param((PHI, [W1]), dict(bool_parity=0, Bool_parity=0), id="wrong-case-keyword"),
    pytest.param((PHI, [W1], 0), dict(bool_parity=0), id="bool_parity-twice"),
    pytest.param((PHI, [W1], 0), dict(vec_phi=PHI), id="vec_phi-twice"),
])
def test_bad_argument_lists_are_refused(name, args, kwargs):
    assert_refused(name, *args, **kwargs)


# --- vec_phi -----------------------------------------------------------------

# Values exact in float32, so every form below means the same doubles.
@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda: (0.5, -1.25, 0.75), [0.5, -1.25, 0.75], id="tuple"),
    pytest.param(lambda: np.array([0.5, -1.25, 0.75]), [0.5, -1.25, 0.75], id="float64-array"),
    pytest.param(lambda: np.array([0.5, -1.25, 0.75], np.float32), [0.5, -1.25, 0.75],
                 id="float32-array"),
    pytest.param(lambda: np.arange(6.0)[::2], [0.0, 2.0, 4.0], id="strided-array"),
    pytest.param(lambda: np.array([1, -2, 0]), [1.0, -2.0, 0.0], id="int-array"),
    pytest.param(lambda: [1, -2, 0], [1.0, -2.0, 0.0], id="ints"),
    pytest.param(lambda: [True, False], [1.0, 0.0], id="bools"),
    pytest.param(lambda: [np.float64(0.5), np.float32(-1.25), np.int16(3)], [0.5, -1.25, 3.0],
                 id="numpy-scalars"),
    pytest.param(lambda: [AsFloat(0.5), AsFloat(-1.25)], [0.5, -1.25], id="__float__"),
    pytest.param(lambda: [AsIndex(2), AsIndex(-1)], [2.0, -1.0], id="__index__"),
    pytest.param(lambda: range(3), [0.0, 1.0, 2.0], id="range"),
    pytest.param(lambda: Seq([0.5, -1.25]), [0.5, -1.25], id="sequence-protocol-only"),
])
@pytest.mark.parametrize("parity", [0, 1])
def test_vec_phi_accepted_forms(name, make, expected, parity):
    got = getattr(Trelvane, name)(make(), [W1, W3], parity)
    assert same_result(got, REFERENCE[name](expected, [W1, W3], parity))


@pytest.mark.parametrize("make", [
    pytest.param(lambda: (x for x in PHI), id="generator"),
    pytest.param(lambda: iter(PHI), id="iterator"),
    pytest.param(lambda: set(PHI), id="set"),
    pytest.param(lambda: {0: 0.5}, id="dict"),
    pytest.param(lambda: 0.5, id="float"),
    pytest.param(lambda: 3, id="int"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: "0.5", id="str"),
    pytest.param(lambda: StrSub("0.5"), id="str-subclass"),
    pytest.param(lambda: b"0.5", id="bytes"),
    pytest.param(lambda: [0.5, "x"], id="str-item"),
    pytest.param(lambda: [0.5, 1j], id="complex-item"),
    # numpy's complex scalars would otherwise give their real part silently.
    pytest.param(lambda: [0.5, np.complex128(0.5 + 2j)], id="numpy-complex-item"),
    pytest.param(lambda: [np.complex64(1)], id="numpy-complex64-item"),
    pytest.param(lambda: np.array([0.5, 0.25 + 1j]), id="complex-array"),
    pytest.param(lambda: [0.5, None], id="None-item"),
    pytest.param(lambda: [0.5, object()], id="object-item"),
    pytest.param(lambda: [10 ** 400], id="int-too-large-for-double"),
    pytest.param(lambda: [[0.5]], id="nested-list"),
    pytest.param(lambda: np.zeros((2, 2)), id="2d-array"),
])
def test_vec_phi_refused(name, make):
    bad = make()
    tail = assert_refused(name, bad, [W1], 0)
    assert tail.startswith(repr(bad))


# --- list_Wx -------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    pytest.param(lambda: [W1.tolist(), W3.tolist()], id="nested-lists"),
    pytest.param(lambda: (tuple(map(tuple, W1.tolist())), W3), id="tuple-of-tuples"),
    pytest.param(lambda: [W2.real, np.array([[0.25, -0.5], [1.5, 2.0]])], id="float64-arrays"),
    pytest.param(lambda: [np.array([[1, 2], [-3, 4]]), np.array([[0, 1], [1, 0]], np.int8)],
                 id="int-arrays"),
    pytest.param(lambda: [W1.astype(np.complex64), W3.real.astype(np.float32)],
                 id="single-precision"),
    pytest.param(lambda: [W1.astype(">c16"), W3.real.astype(">f8")], id="big-endian"),
    pytest.param(lambda: [W1.view(ArraySub), W3.view(ArraySub)], id="ndarray-subclass"),
    pytest.param(lambda: np.stack([W1, W2, W3]), id="n-by-2-by-2-array"),
    pytest.param(lambda: np.stack([W1, W3]).real.copy(), id="n-by-2-by-2-float-array"),
    pytest.param(lambda: Seq([W1, W2]), id="sequence-protocol-only"),
])
@pytest.mark.parametrize("parity", [0, 1])
def test_list_Wx_accepted_forms(name, make, parity):
    given = make()
    canonical = [np.array(w, dtype=np.complex128) for w in given]
    got = getattr(Trelvane, name)(PHI, given, parity)
    assert same_result(got, getattr(Trelvane, name)(PHI, canonical, parity))
    assert same_result(got, REFERENCE[name](PHI, canonical, parity))


@pytest.mark.parametrize("make", [
    pytest.param(lambda: (w for w in [W1]), id="generator"),
    pytest.param(lambda: iter([W1]), id="iterator"),
    pytest.param(lambda: {((1, 0), (0, 1))}, id="set"),
    pytest.param(lambda: {0: W1}, id="dict"),
    pytest.param(lambda: 5, id="int"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: "ab", id="str"),
    pytest.param(lambda: b"ab", id="bytes"),
    pytest.param(lambda: [W1, object()], id="object-item"),
    pytest.param(lambda: [W1, "abc"], id="str-item"),
    pytest.param(lambda: [W1, [[1, 2], [3]]], id="ragged-item"),
    pytest.param(lambda: [W1, {}], id="dict-item"),
])
def test_list_Wx_refused(name, make):
    assert_refused(name, PHI, make(), 0)


# --- bool_parity ------------------------------------------------------------------

@pytest.mark.parametrize("given, parity", [
    (0, 0), (False, 0), (np.int64(0), 0), (AsIndex(0), 0),
    (1, 1), (True, 1), (2, 1), (-1, 1), (2 ** 31 - 1, 1), (-2 ** 31, 1),
    (np.int64(1), 1), (np.int32(-1), 1), (np.uint8(3), 1), (AsIndex(5), 1),
    # numpy's bools, whatever NumPy's version does with their __index__.
    (np.bool_(False), 0), (np.bool_(True), 1),
], ids=repr)
def test_bool_parity_accepted(name, given, parity):
    got = getattr(Trelvane, name)(PHI, [W1, W3], given)
    assert same_result(got, REFERENCE[name](PHI, [W1, W3], parity))


@pytest.mark.parametrize("bad", [
    1.0, 0.0, np.float64(0.0), FloatSub(1.0), 1j,
    2 ** 31, -2 ** 31 - 1, 2 ** 63, 2 ** 64, None, "0", [0],
    # Floating values of other types would be truncated (0.5 -> even) if
    # converted through int(); only integers are taken.
    np.float32(0.5), np.float32(1.0), np.float16(1.0), np.longdouble(1.0),
    Fraction(1, 2), Decimal("1"),
], ids=repr)
def test_bool_parity_refused(name, bad):
    tail = assert_refused(name, PHI, [W1], bad)
    assert tail.endswith(", " + repr(bad))


# --- refusals of this module's own ------------------------------------------------

# The values function always needs a phase; the gradient only when there are points.
@pytest.mark.parametrize("name, list_Wx, parity", [
    pytest.param(A_NAME, [], 0, id="values-no-matrices"),
    pytest.param(A_NAME, [W1], 0, id="values-one-matrix"),
    pytest.param(A_NAME, [np.zeros(3)], 0, id="values-bad-matrix"),
    pytest.param(GRAD_NAME, [W1], 0, id="gradient-even"),
    pytest.param(GRAD_NAME, [W1], 1, id="gradient-odd"),
])
def test_no_phase_refused(name, list_Wx, parity):
    with pytest.raises(ValueError, match="vec_phi"):
        getattr(Trelvane, name)([], list_Wx, parity)
    assert_usable()


@pytest.mark.parametrize("name, n_phi, parity", [
    (GRAD_NAME, 0, 0), (GRAD_NAME, 1, 0), (GRAD_NAME, 3, 0), (A_NAME, 3, 1)])
def test_no_points_give_empty_results(name, n_phi, parity):
    got = arrays(getattr(Trelvane, name)(PHI[:n_phi], [], parity))
    assert [a.shape for a in got] == result_shapes(name, 0, n_phi)
    assert all(a.dtype == np.float64 for a in got)


@pytest.mark.parametrize("bad", [
    np.zeros(2, complex), np.zeros((1, 4), complex), np.zeros((4, 1), complex),
    np.zeros((3, 3), complex), np.zeros((2, 3), complex), np.zeros((2, 2, 2), complex),
    np.zeros((1, 2, 2), complex), np.complex128(1.0), np.zeros((0,), complex),
    np.zeros((0, 2), complex), [[1, 2, 3]],
], ids=lambda b: "shape" + str(np.shape(b)))
def test_entry_that_is_not_2x2(name, bad):
    with pytest.raises(ValueError) as info:
        getattr(Trelvane, name)(PHI, [W1, W2, bad], 0)
    assert str(info.value) == "list_Wx[2] must be a 2x2 matrix, got shape " + str(np.shape(bad))
    assert_usable()


def test_bare_matrix_instead_of_a_list(name):
    # A single 2x2 array is a sequence of its rows: a clear error, not two points.
    with pytest.raises(ValueError, match=re.escape("list_Wx[0] must be a 2x2 matrix, got shape (2,)")):
        getattr(Trelvane, name)(PHI, W1, 0)


@pytest.mark.parametrize("length", [2 ** 31, 2 ** 40, sys.maxsize])
@pytest.mark.parametrize("arg", ["vec_phi", "list_Wx"])
def test_over_long_sequence_refused_before_any_item(name, arg, length):
    huge = HugeLen(length)
    args = dict(vec_phi=PHI, list_Wx=[W1], bool_parity=0)
    args[arg] = huge
    with pytest.raises(ValueError, match=arg):
        getattr(Trelvane, name)(**args)
    assert huge.fetched == []
    assert_usable()


# --- arrays in and out -------------------------------------------------------------

def test_read_only_matrix_is_accepted_and_not_written(name):
    w = W1.copy()
    w.setflags(write=False)
    before = w.tobytes()
    for parity in (0, 1):
        got = getattr(Trelvane, name)(PHI, [w, W3], parity)
        assert same_result(got, REFERENCE[name](PHI, [W1, W3], parity))
    assert w.tobytes() == before
    assert not w.flags.writeable


def _structured(offset_first):
    fields = [("pad", "f8"), ("w", "c16")] if offset_first else [("w", "c16"), ("pad", "f8")]
    s = np.zeros((2, 2), dtype=fields)
    s["w"] = W1
    s["pad"] = 7.0
    return s["w"]


def _unaligned(read_only):
    raw = bytearray(W1.nbytes + 1)
    a = np.frombuffer(raw, dtype=np.complex128, count=4, offset=1).reshape(2, 2)
    a[...] = W1
    if read_only:
        a = np.frombuffer(bytes(raw), dtype=np.complex128, count=4, offset=1).reshape(2, 2)
    assert not a.flags.aligned
    return a


def _embedded():
    big = np.zeros((4, 4), complex)
    big[::2, ::2] = W1
    big[1::2, :] = 9 + 9j
    big[:, 1::2] = -9j
    return big[::2, ::2]


def _column_slice():
    big = np.full((2, 4), 5 - 5j)
    big[:, 1:3] = W1
    return big[:, 1:3]


NON_CONTIGUOUS = {
    "transposed": lambda: W1.T,
    "fortran-order": lambda: np.asfortranarray(W1),
    "stepped-slice": _embedded,
    "column-slice": _column_slice,
    "reversed-rows": lambda: W1[::-1],
    "reversed-both": lambda: W1[::-1, ::-1],
    "structured-field": lambda: _structured(False),
    "structured-field-at-offset": lambda: _structured(True),
    "unaligned": lambda: _unaligned(False),
    "unaligned-read-only": lambda: _unaligned(True),
    "broadcast-row": lambda: np.broadcast_to(W1[0], (2, 2)),
}


@pytest.mark.parametrize("make", NON_CONTIGUOUS.values(), ids=NON_CONTIGUOUS.keys())
@pytest.mark.parametrize("parity", [0, 1])
def test_non_contiguous_matrix_read_through_its_strides(name, make, parity):
    w = make()
    assert not (w.flags.c_contiguous and w.flags.aligned)
    before = np.array(w)
    f = getattr(Trelvane, name)
    got = f(PHI, [W3, w, W2], parity)
    plain = [W3, np.ascontiguousarray(w), W2]
    assert same_result(got, f(PHI, plain, parity))
    assert same_result(got, REFERENCE[name](PHI, plain, parity))
    assert np.array_equal(w, before)


@pytest.mark.parametrize("n_x, n_phi", [(3, 5), (5, 3), (1, 1)])
def test_result_arrays_are_fresh_c_contiguous_float64(name, n_x, n_phi):
    ws = [W1, W2, W3, W1.T.copy(), W2 * 1j][:n_x]
    phi = [0.1 * k - 0.2 for k in range(n_phi)]
    result = getattr(Trelvane, name)(phi, ws, 0)
    out = arrays(result)
    assert [a.shape for a in out] == result_shapes(name, n_x, n_phi)
    for a in out:
        assert type(a) is np.ndarray
        assert a.dtype == np.dtype(np.float64) and a.dtype.isnative
        assert a.flags.c_contiguous and a.flags.owndata and a.flags.writeable
        assert a.base is None
        for w in ws:
            assert not np.shares_memory(a, w)
    if len(out) == 2:
        assert not np.shares_memory(out[0], out[1])


def test_results_independent_of_inputs_and_of_each_other(name):
    f = getattr(Trelvane, name)
    ws = [W1.copy(), W3.copy()]
    stack = np.stack([W2, W3])  # the list itself as one array
    first = f(PHI, ws, 0)
    from_stack = f(PHI, stack, 1)
    second = f(PHI, ws, 0)
    assert np.array_equal(ws[0], W1) and np.array_equal(ws[1], W3)
    assert np.array_equal(stack, np.stack([W2, W3]))
    kept = [a.copy() for a in arrays(first) + arrays(from_stack)]

    # The caller changes the signal matrices after the calls.
    for w in ws:
        w[...] = 3 - 4j
    stack[...] = -1j
    assert all(same_bits(a, k) for a, k in zip(arrays(first) + arrays(from_stack), kept))

    # Writing into one result touches no other result and no input.
    for a in arrays(second):
        a[...] = np.nan
    assert all(same_bits(a, k) for a, k in zip(arrays(first) + arrays(from_stack), kept))
    if name == GRAD_NAME:
        grad, values = first
        values_before = values.copy()
        grad[...] = -7.0
        assert same_bits(values, values_before)
        grad_before = grad.copy()
        values[...] = 11.0
        assert same_bits(grad, grad_before)
    assert all((w == 3 - 4j).all() for w in ws)
    assert (stack == -1j).all()


# --- interpreter version gate ------------------------------------------------------

_FOREIGN_LOAD = textwrap.dedent("""
    import importlib.machinery, importlib.util, json, sys
    path = sys.argv[1]
    # Not the name the installed build lives under, so nothing can clash with it.
    name = "_trelvane_foreign.Trelvane"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    out = {"error_type": None, "message": None}
    try:
        importlib.util.module_from_spec(found)
    except ImportError as e:
        out["error_type"] = type(e).__name__
        out["message"] = str(e)
    out["left_behind"] = sorted(k for k in sys.modules if "Trelvane" in k)
    # The refused build must leave this interpreter's own build importable.
    import Trelvane
    out["own_build_value"] = Trelvane.func_dorvel_A_map([0.0], [[[1, 0], [0, 1]]], 0).tolist()
    print(json.dumps(out))
""")


def _build_version(path):
    base = os.path.basename(path)
    m = re.search(r"cpython-(\d)(\d+)", base) or re.search(r"\.cp(\d)(\d+)-", base)
    if m is None:
        pytest.fail("cannot tell the CPython version of %r from its file name" % base)
    return "%s.%s" % m.groups()


def test_build_for_another_python_is_refused(tmp_path):
    path = os.environ.get("TRELVANE_FOREIGN_BUILD")
    if not path:
        pytest.skip("TRELVANE_FOREIGN_BUILD is not set (path of a Trelvane build for "
                    "another CPython minor version)")
    assert os.path.isfile(path), "TRELVANE_FOREIGN_BUILD names no file: %r" % path
    built_for = _build_version(path)
    running = "%d.%d" % sys.version_info[:2]
    if built_for == running:
        pytest.fail("TRELVANE_FOREIGN_BUILD is a build for this interpreter's own version "
                    "%s: %r" % (running, path))

    out = run_script(_FOREIGN_LOAD, os.path.abspath(path), cwd=str(tmp_path))
    assert out["error_type"] == "ImportError"
    assert out["message"] == ("Python version mismatch: module was compiled for Python %s, but "
                              "the interpreter version is incompatible: %s." % (built_for, sys.version))
    assert out["left_behind"] == []
    assert out["own_build_value"] == [1.0]
