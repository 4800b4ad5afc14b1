"""Arguments are taken when they are converted: what the caller's code does
afterwards (a later argument's conversion, another thread) cannot reach into
the call. And a refused call answers with a message of bounded size, passing
on an interrupt raised while it is written."""
import signal
import textwrap

import numpy as np
import pytest

import Trelvane
from cases import Boom
from reference import NAMES
from runtime import run_script
from test_binding import PHI, W1, W2, W3, assert_refused, assert_usable, incompatible_prefix

# Each case runs in a fresh interpreter, so that a crash fails the test rather
# than the run. The caller's code that runs after an argument was converted
# changes that argument; the call must give what the argument was when taken.
_LATER_CHANGE_SCRIPT = textwrap.dedent("""
    import json, sys, threading
    import numpy as np
    import Trelvane

    name, case = sys.argv[1], sys.argv[2]
    f = getattr(Trelvane, name)
    rng = np.random.default_rng(7)
    phi = np.linspace(-1.0, 1.0, 1000)
    stack = rng.normal(size=(3000, 2, 2)) + 1j * rng.normal(size=(3000, 2, 2))
    w = stack[0].copy()

    class Parity:
        # Converted last: its __index__ runs after the other two were taken.
        def __init__(self, change):
            self.change = change
        def __index__(self):
            self.change()
            return 1

    class Late:
        # A signal matrix whose conversion runs code of the caller's.
        def __init__(self, change):
            self.change = change
        def __array__(self, dtype=None, copy=None):
            self.change()
            return np.array(w, dtype=dtype)

    def reshape(a, shape):
        def change():
            a.shape = shape
        return change

    def write_phase():
        phi[1] = 5.0

    items = [stack[1].copy(), None]
    def shape_item():
        items[0].shape = (4,)
    items[1] = Late(shape_item)

    emptied = [w.copy() for _ in range(50)]
    emptied.insert(1, Late(emptied.clear))

    # (vec_phi, list_Wx, parity) as given, and what they were when taken.
    cases = {
        "parity reshapes vec_phi": ((phi, stack[:5], Parity(reshape(phi, (1, 1000)))),
                                    (phi.copy(), stack[:5].copy(), 1)),
        "parity writes into vec_phi": ((phi, stack[:5], Parity(write_phase)),
                                       (phi.copy(), stack[:5].copy(), 1)),
        "parity reshapes the stack": ((phi[:50], stack, Parity(reshape(stack, (12000, 1, 1)))),
                                      (phi[:50].copy(), stack.copy(), 1)),
        "later item reshapes an earlier one": ((phi[:50], items, 1),
                                               (phi[:50].copy(), [items[0].copy(), w], 1)),
        "item empties the list": ((phi[:50], emptied, 1), None),
    }
    f32 = phi.astype(np.float32)
    cases["parity reshapes float32 vec_phi"] = (
        (f32, stack[:5], Parity(reshape(f32, (1, 1000)))), (f32.copy(), stack[:5].copy(), 1))
    given, taken = cases[case]
    want = f(*taken) if taken else None
    try:
        got = f(*given)
    except Exception as e:
        print(json.dumps(type(e).__name__))
        sys.exit()
    got = got if isinstance(got, tuple) else (got,)
    want = want if isinstance(want, tuple) else (want,)
    same = all(g.shape == h.shape and g.tobytes() == h.tobytes() for g, h in zip(got, want))
    print(json.dumps("as taken" if same else "different"))
""")

LATER_CHANGES = {
    "parity reshapes vec_phi": "as taken",
    "parity reshapes float32 vec_phi": "as taken",
    "parity writes into vec_phi": "as taken",
    "parity reshapes the stack": "as taken",
    "later item reshapes an earlier one": "as taken",
    # The list ends before the count taken: the sequence's own IndexError.
    "item empties the list": "IndexError",
}


@pytest.mark.parametrize("case", list(LATER_CHANGES))
def test_argument_changed_after_it_was_taken(name, case):
    assert run_script(_LATER_CHANGE_SCRIPT, name, case) == LATER_CHANGES[case]


_THREAD_SCRIPT = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import Trelvane

    f = getattr(Trelvane, sys.argv[1])
    phi = np.linspace(-1.0, 1.0, 1000)
    w = np.array([[0.6, 0.8j], [0.8j, 0.6]])
    want = f(phi.copy(), [w] * 200, 1)
    want = want if isinstance(want, tuple) else (want,)

    class Slow:
        def __array__(self, dtype=None, copy=None):
            sum(range(2000))  # Python code: other threads get their turn
            return np.array(w, dtype=dtype)

    done = False
    def flip():
        # sleep(0) hands the interpreter over in either shape.
        while not done:
            phi.shape = (1, 1000)
            time.sleep(0)
            phi.shape = (1000,)
            time.sleep(0)
    sys.setswitchinterval(1e-5)
    t = threading.Thread(target=flip)
    t.start()
    outcomes = set()
    try:
        for _ in range(30):
            try:
                got = f(phi, [Slow() for _ in range(200)], 1)
            except TypeError:
                outcomes.add("refused")  # counted while it was two-dimensional
                continue
            got = got if isinstance(got, tuple) else (got,)
            same = all(g.tobytes() == h.tobytes() for g, h in zip(got, want))
            outcomes.add("as taken" if same else "different")
    finally:
        done = True
        t.join()
    print(json.dumps(sorted(outcomes)))
""")


def test_another_thread_reshaping_vec_phi(name):
    outcomes = run_script(_THREAD_SCRIPT, name)
    assert "as taken" in outcomes
    assert set(outcomes) <= {"as taken", "refused"}


# --- refused calls: bounded, and interrupts pass -------------------------------------------

class Reprs:
    """An argument whose repr raises `exc`, or is `text`."""

    def __init__(self, exc=None, text="Reprs()"):
        self.exc, self.text = exc, text

    def __repr__(self):
        if self.exc is not None:
            raise self.exc
        return self.text


N_LONG = 200_000

# Arguments too long to quote whole: (argument, what its quote starts with).
LONG_ARGUMENTS = {
    "list of floats": ([0.5] * N_LONG, "[0.5, 0.5, 0.5, ...] (200000 items)"),
    "tuple of floats": ((0.25,) * N_LONG, "(0.25, 0.25, 0.25, ...) (200000 items)"),
    "list of matrices": ([W2] * N_LONG, "[" + repr(W2) + ", " + repr(W2)),
    "list of long lists": ([[0.5] * 100] * N_LONG, "[[0.5, 0.5, 0.5, ...] (100 items), "),
    "dict": ({k: 0.5 for k in range(N_LONG)}, "{0: 0.5, 1: 0.5, 2: 0.5, ...} (200000 items)"),
    "set": (set(range(N_LONG)), "{0, 1, 2, ...} (200000 items)"),
    "str": ("x" * 10 ** 7, "'" + "x" * 999 + "... (10000000 characters)"),
    "bytes": (b"x" * 10 ** 7, "b'" + "x" * 998 + "... (10000000 bytes)"),
    "long repr": (Reprs(text="y" * 10 ** 6), "y" * 1000 + "... (1000000 characters)"),
    "array": (np.zeros(999), "array([0., 0., "),
}

QUOTE_LIMIT = 4096  # a few kilobytes: what a terminal or notebook can show


@pytest.mark.parametrize("arg", list(LONG_ARGUMENTS))
def test_long_arguments_are_quoted_in_short(name, arg):
    given, start = LONG_ARGUMENTS[arg]
    for args, kwargs in [((given, [W1], 0.5), {}), ((PHI, given), dict(bool_parity=0.5))]:
        tail = assert_refused(name, *args, **kwargs)
        assert start in tail
        assert len(tail) < QUOTE_LIMIT, len(tail)


def test_many_arguments_are_quoted_in_short(name):
    tail = assert_refused(name, *range(10 ** 5))
    assert tail.startswith("0, 1, 2, 3, 4, 5, 6, 7, ... (100000 positional arguments)")
    kwargs = {"k%d" % i: i for i in range(10 ** 5)}
    tail = assert_refused(name, PHI, **kwargs)
    assert tail.startswith(repr(PHI) + "; kwargs: k0=0, k1=1, ")
    assert tail.endswith("... (100000 keyword arguments)")


def test_short_arguments_are_quoted_whole(name):
    given = ([0.5] * 32, (W1, W3), 0.5)
    tail = assert_refused(name, *given)
    assert tail == ", ".join(map(repr, given))
    tail = assert_refused(name, PHI, list_Wx=[W1], parity=0)
    assert tail == repr(PHI) + "; kwargs: list_Wx=" + repr([W1]) + ", parity=0"


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2), MemoryError()],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", ["argument", "item of a long list", "keyword argument"])
def test_interrupt_while_the_refusal_is_written(name, where, exc):
    hostile = Reprs(exc)
    f = getattr(Trelvane, name)
    with pytest.raises(BaseException) as info:
        if where == "argument":
            f(hostile, [W1], 0)
        elif where == "item of a long list":
            f([hostile] * 100, [W1], 0)
        else:
            f(PHI, [W1], bool_parity=0, other=hostile)
    assert info.value is exc
    assert_usable()


@pytest.mark.parametrize("exc", [ValueError("no"), Boom("mine"), RecursionError()],
                         ids=lambda e: type(e).__name__)
def test_repr_that_fails_is_quoted_as_such(name, exc):
    tail = assert_refused(name, PHI, Reprs(exc), 0)
    assert tail == repr(PHI) + ", <repr raised Error>, 0"


_SIGINT_SCRIPT = textwrap.dedent("""
    import json, signal, sys
    import Trelvane

    class Interrupting:
        # A real SIGINT arrives while the refusal quotes this argument.
        def __repr__(self):
            signal.raise_signal(signal.SIGINT)
            return "Interrupting()"

    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        getattr(Trelvane, sys.argv[1])([0.5], [Interrupting()] * 100, 0)
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    print(json.dumps(outcome))
""")


def test_sigint_while_the_refusal_is_written(name):
    assert run_script(_SIGINT_SCRIPT, name) == "KeyboardInterrupt"
