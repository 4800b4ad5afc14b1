"""The edges of the binding: errors raised while arguments are converted,
what counts as a parity, counts taken from array shapes, and results too
large for the machine."""
import operator
import os
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import Trelvane
from cases import (ArrayRaising, AsIndex, Boom, ComplexRaising, Float32FloatRaising,
                   FloatRaising, FractionFloatRaising, IndexRaising, IntFloatRaising, LyingLen,
                   RaisingItem, RaisingLen)
from reference import REFERENCE, same_result
from runtime import run_script
from test_binding import PHI, W1, W3, assert_refused, assert_usable

UNDER_SANITIZER = os.environ.get("TRELVANE_SANITIZER") == "1"


# Errors by which a value says it cannot be converted: the call is refused
# with the signature TypeError. Every other error reaches the caller as it is.
NOT_CONVERTIBLE = [TypeError("no"), ValueError("no"), OverflowError("no")]
PASSED_ON = [KeyboardInterrupt(), SystemExit(3), MemoryError(), Boom("mine"),
             ZeroDivisionError("a sibling of OverflowError"), RecursionError()]


def _object_matrix(hostile):
    m = np.array([[1, 0], [0, 1]], dtype=object)
    m[0, 1] = hostile
    return m


def _object_stack(hostile):
    s = np.empty((3, 2, 2), dtype=object)
    s[...] = 0.5
    s[2, 1, 0] = hostile
    return s


# Where the hostile object goes: (make the object, make the call's arguments from it).
CARRIERS = {
    "phase __float__": (FloatRaising, lambda h: ([0.5, h], [W1], 0)),
    "phase __index__ only": (IndexRaising, lambda h: ([0.5, h], [W1], 0)),
    "phase int subclass": (IntFloatRaising, lambda h: ([0.5, h], [W1], 0)),
    "phase Fraction subclass": (FractionFloatRaising, lambda h: ((h, 0.5), [W1], 0)),
    "phase numpy float32 subclass": (Float32FloatRaising, lambda h: ([h], [W1], 0)),
    "phase in object array": (FloatRaising, lambda h: (np.array([0.5, h], dtype=object), [W1], 0)),
    "matrix __array__": (ArrayRaising, lambda h: (PHI, [W1, h], 0)),
    "matrix entry __complex__": (ComplexRaising, lambda h: (PHI, [W1, _object_matrix(h)], 0)),
    "(n, 2, 2) stack entry": (ComplexRaising, lambda h: (PHI, _object_stack(h), 0)),
    "parity __index__": (IndexRaising, lambda h: (PHI, [W1], h)),
}


@pytest.mark.parametrize("exc", NOT_CONVERTIBLE + PASSED_ON, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("carrier", list(CARRIERS))
def test_error_in_a_conversion(name, carrier, exc):
    make, args_with = CARRIERS[carrier]
    hostile = make(exc)
    args = args_with(hostile)
    if exc in NOT_CONVERTIBLE:
        assert_refused(name, *args)
    else:
        with pytest.raises(BaseException) as info:
            getattr(Trelvane, name)(*args)
        assert info.value is exc
        assert_usable()
    assert hostile.calls == 1


# Taking the length or an item is not a conversion of a value: whatever it
# raises, TypeError included, reaches the caller.
@pytest.mark.parametrize("exc", NOT_CONVERTIBLE + PASSED_ON, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("seq", [RaisingLen, RaisingItem])
@pytest.mark.parametrize("arg", ["vec_phi", "list_Wx"])
def test_error_from_the_sequence_protocol(name, arg, seq, exc):
    args = dict(vec_phi=PHI, list_Wx=[W1], bool_parity=0)
    args[arg] = seq(exc)
    with pytest.raises(BaseException) as info:
        getattr(Trelvane, name)(**args)
    assert info.value is exc
    assert_usable()


# A call made in a fresh interpreter, reporting how it ended: a real Ctrl-C
# while a long argument is converted item by item, or memory running out
# while a stack is converted.
_OUTCOME_SCRIPT = textwrap.dedent("""
    import json, os, resource, signal, sys, threading
    from fractions import Fraction
    import numpy as np
    import Trelvane

    case = sys.argv[1]
    third = Fraction(1, 3)  # its float() runs Python code, where the interrupt lands
    w = np.array([[0.6, 0.8j], [0.8j, 0.6]])
    if case == "stack":
        cap = 2 << 30
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        # Costs nothing as int64; as complex128 it needs 6.4 GB.
        stack = np.broadcast_to(np.arange(4, dtype=np.int64).reshape(2, 2), (10 ** 8, 2, 2))
        args = ([0.5], stack, 0)
    else:
        if case == "vec_phi":
            args = ([third] * 6_000_000, [w], 0)
        else:
            args = ([0.5], [[[third, 0], [0, third]]] * 1_000_000, 0)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        Trelvane.func_dorvel_A_map(*args)
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    print(json.dumps(outcome))
""")


@pytest.mark.parametrize("arg", ["vec_phi", "list_Wx"])
def test_sigint_during_conversion_interrupts_the_call(arg):
    assert run_script(_OUTCOME_SCRIPT, arg) == "KeyboardInterrupt"


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory needs more than the cap")
def test_memory_error_while_a_stack_is_converted():
    assert run_script(_OUTCOME_SCRIPT, "stack") == "MemoryError"


# --- bool_parity: what operator.index takes, and numpy's bools -----------------------

PARITY_CANDIDATES = [
    0, 1, True, False, -7, np.int8(-3), np.uint64(4), np.array(1), np.array(0, dtype=np.int16),
    np.bool_(True), np.bool_(False), AsIndex(3), AsIndex(2 ** 31), 2 ** 31, -2 ** 31 - 1,
    np.array(0.5), np.array(1.7), np.array(0.5, dtype=object), np.ma.array(0.5),
    np.array([0.5]), np.array([1]), np.array(1, dtype=object), np.float64(1.0),
    np.ma.array(1), Fraction(2, 1),
]


def expected_parity(given):
    """The parity a value stands for, or None where it must be refused."""
    if isinstance(given, np.bool_):
        return int(bool(given))
    try:
        v = operator.index(given)
    except TypeError:
        return None
    return v if -2 ** 31 <= v < 2 ** 31 else None


@pytest.mark.parametrize("given", PARITY_CANDIDATES, ids=repr)
def test_parity_is_an_index_or_a_numpy_bool(name, given):
    want = expected_parity(given)
    if want is None:
        assert_refused(name, PHI, [W1], given)
    else:
        got = getattr(Trelvane, name)(PHI, [W1, W3], given)
        assert same_result(got, REFERENCE[name](PHI, [W1, W3], int(want != 0)))


# --- counts of arrays come from their shape ------------------------------------------

def _lying(a):
    return a.view(LyingLen)


@pytest.mark.parametrize("extent", [2 ** 31, 2 ** 32 + 3])
@pytest.mark.parametrize("arg, what", [("vec_phi", "phases"), ("list_Wx", "signal matrices")])
def test_array_extent_beyond_32_bits_is_refused(name, arg, what, extent):
    args = dict(vec_phi=PHI, list_Wx=[W1], bool_parity=0)
    if arg == "vec_phi":
        args[arg] = _lying(np.broadcast_to(0.25, (extent,)))
    else:
        args[arg] = _lying(np.broadcast_to(W1, (extent, 2, 2)))
    assert len(args[arg]) == 3
    with pytest.raises(ValueError) as info:
        getattr(Trelvane, name)(**args)
    assert str(info.value) == f"{arg} holds {extent} {what}; at most {2 ** 31 - 1} are supported"
    assert_usable()


@pytest.mark.parametrize("arg", ["vec_phi", "list_Wx"])
def test_array_with_lying_len_is_read_in_full(name, arg):
    phi = np.array([0.5, -1.25, 0.75, 0.125, 2.0])
    wx = np.stack([W1, W3, W1, W3, W1])
    plain = getattr(Trelvane, name)(phi, wx, 1)
    args = [phi, wx, 1]
    k = 0 if arg == "vec_phi" else 1
    args[k] = _lying(args[k])
    assert same_result(getattr(Trelvane, name)(*args), plain)


# --- results and working memory beyond the machine ------------------------------------

_TOO_LARGE_SCRIPT = textwrap.dedent("""
    import json, resource
    import numpy as np
    import Trelvane

    # Each case needs far more than this limit leaves the process (the least,
    # the values with the most points, 51 GB), and the module's check counts
    # the limit: each is refused before any work, whatever the machine's
    # memory. Should the module start on one, it stops at the limit instead
    # of taking the machine's memory.
    cap = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    w = np.array([[0.6, 0.8j], [0.8j, 0.6]])
    phases = lambda n: np.broadcast_to(0.1, (n,))
    points = lambda n: np.broadcast_to(w, (n, 2, 2))
    cases = {
        "gradient beyond the address space": ("func_dorvel_gradA_map", phases(2 ** 29 + 8), points(2 ** 31 - 1)),
        "gradient, most points": ("func_dorvel_gradA_map", [0.1], points(2 ** 31 - 1)),
        "gradient, most phases": ("func_dorvel_gradA_map", phases(2 ** 31 - 1), [w]),
        "values, most phases": ("func_dorvel_A_map", phases(2 ** 31 - 1), [w]),
        "values, most points": ("func_dorvel_A_map", [0.1], points(2 ** 31 - 1)),
    }
    out = {}
    for case, (name, phi, wx) in cases.items():
        try:
            getattr(Trelvane, name)(phi, wx, 0)
            out[case] = ["returned", ""]
        except BaseException as e:
            out[case] = [type(e).__name__, str(e)]
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def too_large_outcomes():
    return run_script(_TOO_LARGE_SCRIPT)


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory needs more than the cap")
@pytest.mark.parametrize("case", [
    "gradient beyond the address space", "gradient, most points", "gradient, most phases",
    "values, most phases", "values, most points",
])
def test_call_beyond_memory_refused_before_any_work(too_large_outcomes, case):
    kind, message = too_large_outcomes[case]
    # The module's own refusal, which names the need, not an allocation that failed on the way.
    assert kind == "MemoryError"
    assert "would need" in message, message
    if case == "gradient beyond the address space":
        assert message.endswith("more than the address space")

