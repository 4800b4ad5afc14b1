"""Inputs shared by the tests: signal matrices and phases, values at the edges
of floating point, and argument objects that misbehave."""
import fractions
import math

import numpy as np
from hypothesis import strategies as st


def wx(x):
    """W(x) = [[x, i sqrt(1-x^2)], [i sqrt(1-x^2), x]]: symmetric, unitary, det 1."""
    s = math.sqrt(1.0 - x * x)
    return np.array([[x, 1j * s], [1j * s, x]], dtype=np.complex128)


def make_signals(kind, n, rng):
    if kind == "wx":
        return [wx(x) for x in rng.uniform(-1.0, 1.0, n)]
    if kind == "a_b_b_a":  # the form the odd-degree combination assumes
        ab = rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2))
        return [np.array([[a, b], [b, a]]) for a, b in ab]
    if kind == "su2_symmetric":
        # [[p, it], [it, conj p]], |p|^2 + t^2 = 1: symmetric, unitary, det 1,
        # with a complex diagonal (so not of the [[a, b], [b, a]] form).
        a, b = rng.uniform(-math.pi, math.pi, (2, n))
        return [np.array([[math.cos(u) * np.exp(1j * v), 1j * math.sin(u)],
                          [1j * math.sin(u), math.cos(u) * np.exp(-1j * v)]])
                for u, v in zip(a, b)]
    if kind == "general":
        return list(rng.normal(size=(n, 2, 2)) + 1j * rng.normal(size=(n, 2, 2)))
    raise ValueError(kind)


def phases(n, rng):
    return [float(p) for p in rng.uniform(-math.pi, math.pi, n)]


def P(phi):
    return np.diag([np.exp(1j * phi), np.exp(-1j * phi)])


# Inputs at the edges of floating point: their bits must still follow the
# reference, which does every IEEE operation the same way.
EDGE_PHASES = {
    "signed_zeros": [0.0, -0.0, 0.0],
    "tiny": [5e-324, -2.2250738585072014e-308, 1e-300],
    "huge": [1e300, -3.0e22, 2.0**60],
    "multiples_of_pi": [math.pi, math.pi / 2, -math.pi / 2, 2 * math.pi],
}
EDGE_SIGNALS = {
    "zeros": [np.zeros((2, 2), complex), -np.zeros((2, 2), complex)],
    "identity": [np.eye(2, dtype=complex), -np.eye(2, dtype=complex)],
    "tiny": [np.full((2, 2), 1e-160 + 1e-170j), np.full((2, 2), 5e-324 - 5e-324j)],
    "huge": [np.full((2, 2), 1e154 + 1e154j), np.array([[1e300, 1], [1, 1e300]], complex)],
    "mixed": [wx(1.0), wx(-1.0), wx(0.0), np.array([[1e-200, 1e200], [-1e200, 3]], complex)],
}

# Non-finite matrix entries, and the positions of a 2x2 matrix to put them in.
NON_FINITE = [complex(np.nan, 0), complex(0, np.nan), complex(np.inf, 0),
              complex(0, -np.inf), complex(np.inf, np.nan)]
ENTRIES = [(0, 0), (0, 1), (1, 0), (1, 1)]

# Hypothesis strategies for raw inputs.
finite = st.floats(allow_nan=False, allow_infinity=False, width=64)
anything = st.floats(width=64)
complexes = st.builds(complex, anything, anything)


class Seq:
    """Nothing but the sequence protocol: a length and items by index. The repr
    stays short because refused calls quote their arguments."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"Seq(<{len(self.items)}>)"


# Hostile arguments: objects that convert the odd way, that refuse to, or whose
# own methods raise.

class Boom(Exception):
    """Raised by an argument itself; must reach the caller as it is."""


class RaisingItem(Seq):
    """Has two items by its length; reading either raises `exc`."""

    def __init__(self, exc=None):
        super().__init__([0.5, 0.25])
        self.exc = Boom("item") if exc is None else exc

    def __getitem__(self, i):
        raise self.exc


class RaisingLen(Seq):
    """Its length raises `exc`."""

    def __init__(self, exc=None):
        super().__init__([0.5, 0.25])
        self.exc = Boom("len") if exc is None else exc

    def __len__(self):
        raise self.exc


class _Holds:
    def __init__(self, v):
        self.v = v

    def __repr__(self):
        return f"{type(self).__name__}({self.v!r})"


class AsFloat(_Holds):
    """A number only through __float__."""

    def __float__(self):
        return self.v


class AsIndex(_Holds):
    """An integer only through __index__."""

    def __index__(self):
        return self.v


class FloatNotFloat:
    def __float__(self):
        return "0.5"


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ArraySub(np.ndarray):
    pass


class HugeLen:
    """Claims more items than 32-bit counts hold; reading any is a fault."""

    def __init__(self, n=2 ** 31):
        self.n = n
        self.fetched = []  # indices read: a caller checks that none were

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        self.fetched.append(i)
        raise AssertionError(f"item {i} was read past an oversize length")

    def __repr__(self):
        return f"HugeLen({self.n})"


# Objects whose conversions raise, counting how often they are asked.


class _Counted:
    """Raises `exc` from its conversion and counts the calls."""

    def __init__(self, exc=None):
        self.exc = ValueError("not convertible") if exc is None else exc
        self.calls = 0

    def _raise(self):
        self.calls += 1
        raise self.exc

    def __repr__(self):
        return f"{type(self).__name__}({type(self.exc).__name__})"


class FloatRaising(_Counted):
    def __float__(self):
        self._raise()


class IndexRaising(_Counted):
    def __index__(self):
        self._raise()


class ArrayRaising(_Counted):
    def __array__(self, dtype=None, copy=None):
        self._raise()


class ComplexRaising(_Counted):
    def __complex__(self):
        self._raise()


def _float_raising(base, *value):
    """A subclass of `base` (holding `value`) whose float conversion raises."""

    class FloatRaisingSubclass(base):
        def __new__(cls, exc):
            self = super().__new__(cls, *value)
            self.exc, self.calls = exc, 0
            return self

        def __float__(self):
            self.calls += 1
            raise self.exc

    FloatRaisingSubclass.__name__ = base.__name__.capitalize() + "FloatRaising"
    return FloatRaisingSubclass


IntFloatRaising = _float_raising(int, 1)
FractionFloatRaising = _float_raising(fractions.Fraction, 1, 3)
Float32FloatRaising = _float_raising(np.float32, 0.5)


class LyingLen(np.ndarray):
    """An ndarray whose len() says 3 whatever its shape."""

    def __len__(self):
        return 3
