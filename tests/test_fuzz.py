"""Property tests over the whole argument space of both functions.

Every generated argument carries what the function must make of it: the value
it receives once converted, or the exception that refusing it must raise. Each
call then either returns exactly what the reference computes from the
converted values (bit for bit, shapes included) or raises that exception.
Signal matrices are converted for the reference the way the module converts
them, with numpy's forced casting to complex128; what numpy cannot convert
must be refused with TypeError.
"""
import array
import collections
import decimal
import fractions
import math
import os
import sys
import warnings
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st

import Trelvane
from cases import (ArraySub, AsFloat, AsIndex, FloatNotFloat, FloatRaising, FloatSub, HugeLen,
                   IndexRaising, RaisingItem, RaisingLen, Seq, StrSub)
from reference import NAMES, REFERENCE, arrays, same_bits

GRAD_NAME = NAMES[1]

# CI sets HYPOTHESIS_PROFILE=ci. Fixed seed and no example database, so a CI
# run is reproducible from the commit alone.
_COMMON = dict(deadline=None, derandomize=True, database=None, print_blob=True,
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                      HealthCheck.filter_too_much])
settings.register_profile("fuzz-ci", max_examples=2000, **_COMMON)
settings.register_profile("fuzz-dev", max_examples=200, **_COMMON)
FUZZ = settings.get_profile("fuzz-ci" if os.environ.get("HYPOTHESIS_PROFILE") == "ci"
                            else "fuzz-dev")

MAX_POINTS, MAX_PHASES = 8, 12


@dataclass
class Arg:
    obj: object          # what is passed
    value: object = None  # what the function receives once converted
    error: object = None  # TypeError / ValueError, or the very exception the object raises


def _gen(items):
    yield from items


# --- phases ---------------------------------------------------------------------

SPECIAL_FLOATS = [0.0, -0.0, 1e300, -1e300, math.nan, -math.nan, math.inf, -math.inf,
                  5e-324, -2.2250738585072014e-308, math.pi, 1e16, 2.0 ** 53 + 1.0]
floats = st.one_of(st.floats(-10.0, 10.0), st.floats(), st.sampled_from(SPECIAL_FLOATS))


def quiet(fn, *args):
    """Builds a value where numpy warns about overflow or casting."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args)


@st.composite
def good_phase_item(draw):
    kind = draw(st.sampled_from(["float", "int", "bigint", "bool", "np.float64", "np.float32",
                                 "np.float16", "np.longdouble", "np.int64", "np.uint8",
                                 "np.bool_", "0-d array", "AsFloat", "AsIndex", "Fraction",
                                 "Decimal", "FloatSub"]))
    v = draw(floats)
    i = draw(st.integers(-2 ** 62, 2 ** 62))
    item = {
        "float": lambda: v,
        "int": lambda: i,
        "bigint": lambda: draw(st.integers(2 ** 64, 2 ** 1023)) * draw(st.sampled_from([1, -1])),
        "bool": lambda: draw(st.booleans()),
        "np.float64": lambda: np.float64(v),
        "np.float32": lambda: quiet(np.float32, v),
        "np.float16": lambda: quiet(np.float16, v),
        "np.longdouble": lambda: np.longdouble(v),
        "np.int64": lambda: np.int64(i),
        "np.uint8": lambda: np.uint8(i % 256),
        "np.bool_": lambda: np.bool_(draw(st.booleans())),
        "0-d array": lambda: np.array(v),
        "AsFloat": lambda: AsFloat(v),
        "AsIndex": lambda: AsIndex(i),
        "Fraction": lambda: fractions.Fraction(i, draw(st.integers(1, 1000))),
        "Decimal": lambda: decimal.Decimal(v) if math.isfinite(v) else decimal.Decimal(str(v)),
        "FloatSub": lambda: FloatSub(v),
    }[kind]()
    return item, float(item)


bad_phase_item = st.one_of(
    st.text(max_size=3), st.builds(StrSub, st.text(max_size=2)),
    st.builds(complex, floats, floats), st.sampled_from([None, b"1", bytearray(b"1")]),
    st.integers(2 ** 1024, 2 ** 1100), st.integers(-2 ** 1100, -2 ** 1024),
    st.builds(object), st.builds(list, st.lists(floats, max_size=2)),
    st.builds(FloatRaising), st.builds(FloatNotFloat),
)


@st.composite
def phase_arg(draw):
    n = draw(st.integers(0, MAX_PHASES))
    pairs = draw(st.lists(good_phase_item(), min_size=n, max_size=n))
    items = [p[0] for p in pairs]
    values = [p[1] for p in pairs]
    vals = draw(st.lists(floats, min_size=n, max_size=n))
    ints = draw(st.lists(st.integers(-1000, 1000), min_size=n, max_size=n))
    kind = draw(st.sampled_from(["list"] * 10 + [
        "tuple", "Seq", "deque", "array float64", "array float32", "array int64",
        "array object", "array reversed", "array strided", "array.array d", "array.array i",
        "range", "bytearray", "memoryview", "2-d (n, 0)",
        "bad item", "non-sequence", "str", "bytes", "0-d array", "2-d array",
        "oversize", "raising item", "raising len"]))
    if kind in ("list", "tuple", "Seq", "deque"):
        make = {"list": list, "tuple": tuple, "Seq": Seq, "deque": collections.deque}[kind]
        return Arg(make(items), values)
    if kind == "array float64":
        return Arg(np.array(vals), vals)
    if kind == "array float32":
        a = quiet(np.array, vals, np.float32)
        return Arg(a, [float(x) for x in a])
    if kind == "array int64":
        return Arg(np.array(ints, dtype=np.int64), [float(x) for x in ints])
    if kind == "array object":
        a = np.empty(n, dtype=object)
        for k, item in enumerate(items):  # one by one: 0-d arrays stay as they are
            a[k] = item
        return Arg(a, values)
    if kind == "array reversed":
        return Arg(np.array(vals)[::-1], vals[::-1])
    if kind == "array strided":
        return Arg(np.array(vals + vals)[::2], (vals + vals)[::2])
    if kind == "array.array d":
        return Arg(array.array("d", vals), vals)
    if kind == "array.array i":
        return Arg(array.array("i", ints), [float(x) for x in ints])
    if kind == "range":
        r = range(draw(st.integers(-5, 5)), draw(st.integers(-5, 5)), draw(st.sampled_from([1, 2, -1])))
        return Arg(r, [float(x) for x in r])
    if kind == "bytearray":
        b = bytes(x % 256 for x in ints)
        return Arg(bytearray(b), [float(x) for x in b])
    if kind == "memoryview":
        return Arg(memoryview(array.array("d", vals)), vals)
    if kind == "2-d (n, 0)":
        return Arg(np.zeros((0, draw(st.integers(0, 3)))), [])
    if kind == "bad item":
        bad = draw(bad_phase_item)
        at = draw(st.integers(0, n))
        make = draw(st.sampled_from([list, tuple, Seq]))
        return Arg(make(items[:at] + [bad] + items[at:]), error=TypeError)
    if kind == "non-sequence":
        obj = draw(st.sampled_from(["iter", "gen", "set", "frozenset", "dict", "None", "float",
                                    "int", "object", "dict_values"]))
        obj = {"iter": lambda: iter(values), "gen": lambda: _gen(values),
               "set": lambda: set(vals), "frozenset": lambda: frozenset(vals),
               "dict": lambda: dict.fromkeys(range(n), 0.0), "None": lambda: None,
               "float": lambda: 0.5, "int": lambda: n, "object": object,
               "dict_values": lambda: {0: 0.5}.values()}[obj]()
        return Arg(obj, error=TypeError)
    if kind == "str":
        return Arg(draw(st.sampled_from(["", "0.5", "abc", StrSub("1")])), error=TypeError)
    if kind == "bytes":
        return Arg(draw(st.sampled_from([b"", b"\x01\x02"])), error=TypeError)
    if kind == "0-d array":
        return Arg(np.array(0.5), error=TypeError)
    if kind == "2-d array":  # rows of two: no float to be had from a row
        return Arg(np.zeros((max(n, 1), draw(st.integers(2, 3)))), error=TypeError)
    if kind == "oversize":
        return Arg(HugeLen(draw(st.integers(2 ** 31, sys.maxsize))), error=ValueError)
    seq = RaisingItem() if kind == "raising item" else RaisingLen()
    return Arg(seq, error=seq.exc)


# --- signal matrices ---------------------------------------------------------------

NUMERIC_DTYPES = [np.complex128, np.complex64, np.clongdouble, np.float64, np.float32,
                  np.float16, np.longdouble, np.int8, np.int16, np.int32, np.int64, np.uint8,
                  np.uint16, np.uint64, np.bool_, "m8[s]"]
OTHER_SHAPES = [(), (1,), (2,), (4,), (3, 3), (2, 3), (3, 2), (1, 2), (1, 2, 2), (2, 2, 1),
                (0,), (0, 2), (2, 0), (1, 4)]
any_shape = st.sampled_from([(2, 2)] * 4 + OTHER_SHAPES)
mostly_square = st.sampled_from([(2, 2)] * 150 + OTHER_SHAPES)
LAYOUTS = ["C", "F", "transposed", "strided", "reversed", "read-only", "byteswapped",
           "unaligned", "broadcast", "subclass"]


def fill_values(draw, dtype, size):
    dt = np.dtype(dtype)
    if dt.kind == "c":
        re = draw(st.lists(floats, min_size=size, max_size=size))
        im = draw(st.lists(floats, min_size=size, max_size=size))
        return quiet(np.array, [complex(a, b) for a, b in zip(re, im)], dt)
    if dt.kind == "f":
        return quiet(np.array, draw(st.lists(floats, min_size=size, max_size=size)), dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return np.array(draw(st.lists(st.integers(int(info.min), int(info.max)),
                                      min_size=size, max_size=size)), dtype=dt)
    if dt.kind == "b":
        return np.array(draw(st.lists(st.booleans(), min_size=size, max_size=size)), dtype=dt)
    ints = draw(st.lists(st.integers(-10 ** 6, 10 ** 6), min_size=size, max_size=size))
    return np.array(ints, dtype=dt)


def apply_layout(a, layout):
    """The same values as `a` in another memory arrangement."""
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "transposed" and a.ndim == 2:
        return np.ascontiguousarray(a.T).T
    if layout == "strided" and a.ndim:
        big = np.zeros(tuple(2 * d + 1 for d in a.shape), dtype=a.dtype)
        view = big[tuple(slice(0, 2 * d, 2) for d in a.shape)]
        view[...] = a
        return view
    if layout == "reversed" and a.ndim:
        flip = tuple(slice(None, None, -1) for _ in a.shape)
        return np.ascontiguousarray(a[flip])[flip]
    if layout == "read-only":
        a = a.copy()
        a.setflags(write=False)
        return a
    if layout == "byteswapped" and a.dtype.byteorder not in "|":
        return a.astype(a.dtype.newbyteorder())
    if layout == "unaligned" and a.dtype.itemsize > 1 and a.dtype != object:
        buf = bytearray(a.nbytes + 1)
        view = np.frombuffer(buf, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
        view[...] = a
        return view
    if layout == "broadcast" and a.ndim and a.shape[0]:
        return np.broadcast_to(a[:1], a.shape)  # stride 0 along the first axis
    if layout == "subclass":
        return a.view(ArraySub)
    return a


@st.composite
def numeric_array(draw, shapes=any_shape):
    dtype = draw(st.sampled_from(NUMERIC_DTYPES))
    shape = draw(shapes)
    a = fill_values(draw, dtype, math.prod(shape)).reshape(shape)
    return apply_layout(a, draw(st.sampled_from(LAYOUTS)))


@st.composite
def odd_strides_array(draw):
    """complex128 elements at byte strides that are no multiple of 16: elements overlap."""
    base = np.array(draw(st.lists(floats, min_size=8, max_size=8))).view(np.complex128)
    return np.lib.stride_tricks.as_strided(base, shape=(2, 2), strides=(24, 8))


py_numbers = st.one_of(floats, st.integers(-2 ** 70, 2 ** 70), st.booleans(),
                       st.builds(complex, floats, floats),
                       st.builds(fractions.Fraction, st.integers(-9, 9), st.integers(1, 9)))
odd_elements = st.sampled_from(["abc", "", "1.5", "(1+2j)", "nan", None, object(), [1.0],
                                2 ** 1030])


@st.composite
def object_array(draw, shapes=any_shape):
    shape = draw(shapes)
    size = math.prod(shape)
    elems = draw(st.lists(py_numbers, min_size=size, max_size=size))
    if size and draw(st.integers(0, 3)) == 0:
        elems[draw(st.integers(0, size - 1))] = draw(odd_elements)
    a = np.empty(size, dtype=object)
    for k, e in enumerate(elems):  # one by one: a list element stays one object
        a[k] = e
    return apply_layout(a.reshape(shape), draw(st.sampled_from(LAYOUTS)))


@st.composite
def str_array(draw, shapes=any_shape):
    shape = draw(shapes)
    size = math.prod(shape)
    words = st.one_of(floats.map(repr), st.builds(complex, floats, floats).map(str),
                      st.sampled_from(["abc", "", " 1 ", "1e999", "-0", "0x10"]))
    a = np.array(draw(st.lists(words, min_size=size, max_size=size)), dtype=str).reshape(shape)
    return apply_layout(a, draw(st.sampled_from(LAYOUTS)))


@st.composite
def nested_list(draw, square=False):
    if square:
        rows, cols = 2, st.just(2)
    else:
        rows = draw(st.integers(0, 3))
        cols = st.integers(0, 3) if draw(st.booleans()) else st.just(2)
    out = [draw(st.lists(py_numbers, min_size=c, max_size=c)) for c in
           [draw(cols) for _ in range(rows)]]
    if draw(st.booleans()):
        out = tuple(tuple(r) for r in out)
    return out


# Items that are 2x2 and convertible more often than not, so that whole lists
# of them get through; `signal_item` is anything at all.
likely_signal_item = st.one_of(
    numeric_array(mostly_square), numeric_array(mostly_square), numeric_array(mostly_square),
    odd_strides_array(), object_array(mostly_square), str_array(mostly_square),
    nested_list(square=True),
)
signal_item = st.one_of(
    numeric_array(), object_array(), str_array(), nested_list(), py_numbers, odd_elements,
    st.sampled_from([np.complex128(1 + 2j), np.float32(3), np.zeros((2, 2), dtype=[("a", "f8")]),
                     {}, set(), np.array(1 + 1j)]),
)


def convert_signal(item):
    """What the function receives for one item, or TypeError if numpy cannot make it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.array(np.asarray(item, dtype=np.complex128))
    except Exception:
        return TypeError


def items_arg(obj, items):
    converted = [convert_signal(x) for x in items]
    if any(c is TypeError for c in converted):
        return Arg(obj, error=TypeError)
    return Arg(obj, converted)


@st.composite
def signal_arg(draw):
    kind = draw(st.sampled_from(["list"] * 12 + ["tuple", "Seq", "deque"] * 2 + ["stacked"] * 3 + [
                                 "bare 2-d array", "1-d complex array", "bytearray",
                                 "non-sequence", "str", "bytes", "0-d array", "oversize",
                                 "raising item", "raising len"]))
    if kind in ("list", "tuple", "Seq", "deque"):
        items = draw(st.lists(likely_signal_item, max_size=MAX_POINTS - 1))
        if draw(st.integers(0, 3)) == 0:
            items.insert(draw(st.integers(0, len(items))), draw(signal_item))
        make = {"list": list, "tuple": tuple, "Seq": Seq, "deque": collections.deque}[kind]
        return items_arg(make(items), items)
    if kind == "stacked":  # an (n, r, c) array is the list of its n sub-arrays
        dtype = draw(st.sampled_from(NUMERIC_DTYPES))
        shape = (draw(st.integers(0, MAX_POINTS)),) + draw(st.sampled_from([(2, 2)] * 4 + [(2, 3), (1, 2)]))
        a = fill_values(draw, dtype, math.prod(shape)).reshape(shape)
        a = apply_layout(a, draw(st.sampled_from(LAYOUTS)))
        return items_arg(a, [a[i] for i in range(len(a))])
    if kind == "bare 2-d array":  # its rows are the items
        a = draw(numeric_array())
        if a.ndim != 2:
            a = np.eye(2, dtype=np.complex128)
        return items_arg(a, [a[i] for i in range(len(a))])
    if kind == "1-d complex array":
        a = fill_values(draw, np.complex128, draw(st.integers(0, 3)))
        return items_arg(a, list(a))
    if kind == "bytearray":
        b = bytearray(draw(st.binary(max_size=3)))
        return items_arg(b, list(b))
    if kind == "non-sequence":
        m = np.eye(2, dtype=np.complex128)
        obj = draw(st.sampled_from(["iter", "gen", "set", "dict", "None", "int", "object"]))
        obj = {"iter": lambda: iter([m]), "gen": lambda: _gen([m]), "set": lambda: {1, 2},
               "dict": lambda: {0: m}, "None": lambda: None, "int": lambda: 1,
               "object": object}[obj]()
        return Arg(obj, error=TypeError)
    if kind == "str":
        return Arg(draw(st.sampled_from(["", "ab", StrSub("x")])), error=TypeError)
    if kind == "bytes":
        return Arg(draw(st.sampled_from([b"", b"ab"])), error=TypeError)
    if kind == "0-d array":
        return Arg(np.array(1 + 0j), error=TypeError)
    if kind == "oversize":
        return Arg(HugeLen(draw(st.integers(2 ** 31, sys.maxsize))), error=ValueError)
    seq = RaisingItem() if kind == "raising item" else RaisingLen()
    return Arg(seq, error=seq.exc)


# --- parity -------------------------------------------------------------------------

INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
NP_INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


@st.composite
def parity_arg(draw):
    kind = draw(st.sampled_from(["int"] * 8 + ["bound"] * 4 + ["bool", "np int", "AsIndex",
                                 "beyond", "np int beyond", "AsIndex beyond", "float",
                                 "numpy float", "FloatSub", "other"]))
    if kind == "int":
        v = draw(st.integers(INT32_MIN, INT32_MAX))
        return Arg(v, v)
    if kind == "bound":
        v = draw(st.sampled_from([0, 1, -1, 2, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1]))
        return Arg(v, v)
    if kind == "bool":
        v = draw(st.booleans())
        return Arg(draw(st.sampled_from([bool, np.bool_]))(v), int(v))
    if kind == "np int":
        t = draw(st.sampled_from(NP_INTS))
        info = np.iinfo(t)
        v = draw(st.integers(max(int(info.min), INT32_MIN), min(int(info.max), INT32_MAX)))
        return Arg(t(v), v)
    if kind == "AsIndex":
        v = draw(st.integers(INT32_MIN, INT32_MAX))
        return Arg(AsIndex(v), v)
    if kind == "beyond":
        v = draw(st.one_of(st.integers(INT32_MAX + 1, 2 ** 100), st.integers(-2 ** 100, INT32_MIN - 1),
                           st.sampled_from([INT32_MAX + 1, INT32_MIN - 1, 2 ** 63, 2 ** 64])))
        return Arg(v, error=TypeError)
    if kind == "np int beyond":
        t = draw(st.sampled_from([np.int64, np.uint32, np.uint64]))
        v = draw(st.integers(INT32_MAX + 1, int(np.iinfo(t).max)))
        return Arg(t(v), error=TypeError)
    if kind == "AsIndex beyond":
        return Arg(AsIndex(draw(st.sampled_from([INT32_MAX + 1, -2 ** 40, 2 ** 70]))),
                   error=TypeError)
    if kind == "float":  # whatever the value, integral or not
        return Arg(draw(st.one_of(floats, st.sampled_from([0.0, 1.0, -1.0]))), error=TypeError)
    if kind == "numpy float":  # truncating these would make 0.5 select even degree
        t = draw(st.sampled_from([np.float64, np.float32, np.float16, np.longdouble]))
        return Arg(quiet(t, draw(floats)), error=TypeError)
    if kind == "FloatSub":
        return Arg(FloatSub(draw(floats)), error=TypeError)
    return Arg(draw(st.sampled_from([None, "0", "", b"1", [1], (0,), 1j, 0j, IndexRaising(),
                                     object(), decimal.Decimal("1"), fractions.Fraction(1, 2)])),
               error=TypeError)


# --- the checks ---------------------------------------------------------------------

def expected_errors(phi, wx, gradient):
    """Exceptions allowed for a call whose arguments all convert: an empty phase
    list (the gradient accepts it with no points) or a matrix that is not 2x2."""
    errors, message = [], None
    if not phi.value and (wx.value or not gradient):
        errors.append(ValueError)
    bad = [(i, m.shape) for i, m in enumerate(wx.value) if m.shape != (2, 2)]
    if bad:
        errors.append(ValueError)
        if len(errors) == 1:
            i, shape = bad[0]
            message = f"list_Wx[{i}] must be a 2x2 matrix, got shape {shape}"
    return errors, message


def matches(exc, allowed):
    return any(exc is a if isinstance(a, BaseException) else type(exc) is a for a in allowed)


def snapshot(arg):
    """Bytes of every ndarray the caller passes, to check none is written."""
    objs = [arg.obj] if isinstance(arg.obj, np.ndarray) else []
    if isinstance(arg.obj, (list, tuple, Seq, collections.deque)):
        objs += [x for x in (arg.obj.items if isinstance(arg.obj, Seq) else arg.obj)
                 if isinstance(x, np.ndarray)]
    return [(x, x.tobytes()) for x in objs if x.dtype != object]


def check_call(name, phi, wx, par):
    # Conversion refusals, and exceptions the arguments raise themselves, decide
    # first; which of several bad arguments is reported is not fixed.
    errors = [a.error for a in (phi, wx, par) if a.error is not None]
    message = None
    if not errors:
        errors, message = expected_errors(phi, wx, gradient=name == GRAD_NAME)
    before = snapshot(wx)

    if errors:
        note(f"expecting {errors}")
        with pytest.raises(Exception) as info:
            getattr(Trelvane, name)(phi.obj, wx.obj, par.obj)
        assert matches(info.value, errors), f"raised {info.value!r}, expected one of {errors}"
        event(f"raises {type(info.value).__name__}")
        if message is not None:
            assert str(info.value) == message
    else:
        got = getattr(Trelvane, name)(phi.obj, wx.obj, par.obj)
        want = REFERENCE[name](phi.value, wx.value, par.value)
        event("returns a result" if len(wx.value) else "returns an empty result")
        assert isinstance(got, tuple) == isinstance(want, tuple)
        got, want = arrays(got), arrays(want)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert isinstance(g, np.ndarray) and g.dtype == np.float64 and g.flags.c_contiguous
            assert g.shape == w.shape
            assert same_bits(g, w), f"got {g.tolist()!r}, reference {w.tolist()!r}"

    for arr, data in before:
        assert arr.tobytes() == data, "the module wrote into a caller's array"


@FUZZ
@given(phi=phase_arg(), wx=signal_arg(), par=parity_arg())
@pytest.mark.parametrize("name", NAMES)
def test_over_argument_space(name, phi, wx, par):
    check_call(name, phi, wx, par)


# Valid arguments only: the space above spends most examples on refusals.
@st.composite
def valid_call(draw):
    n_x = draw(st.integers(0, MAX_POINTS))
    n_phi = draw(st.integers(1, MAX_PHASES))
    mats = [apply_layout(fill_values(draw, draw(st.sampled_from(NUMERIC_DTYPES[:7])), 4)
                         .reshape(2, 2), draw(st.sampled_from(LAYOUTS))) for _ in range(n_x)]
    phi = draw(st.lists(floats, min_size=n_phi, max_size=n_phi))
    par = draw(st.one_of(st.integers(INT32_MIN, INT32_MAX), st.sampled_from([0, 1, -1])))
    return Arg(phi, phi), items_arg(mats, mats), Arg(par, par)


@settings(FUZZ, max_examples=FUZZ.max_examples // 2)
@given(call=valid_call())
def test_valid_arguments_match_reference(call):
    phi, wx, par = call
    for name in NAMES:
        check_call(name, phi, wx, par)
