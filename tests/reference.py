"""Pure-Python reference of the module's arithmetic, operation for operation.

Every complex number is a pair of Python floats (IEEE doubles) and every
product, difference and sum is a separate float operation, so the results are
what the module must return bit for bit. Slow: for small cases only.
"""
import math

import numpy as np

ZERO = (0.0, 0.0)


def cmul(a, b):
    """Plain complex product (ac - bd) + (ad + bc)i."""
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def cadd(a, b):
    return (a[0] + b[0], a[1] + b[1])


def conj(a):
    return (a[0], -a[1])


def phase_entry(phi):
    """e^{i phi} as the C library's complex exponential of (0*phi, phi) gives it."""
    phi = float(phi)
    if math.isfinite(phi):
        return (math.cos(phi), math.sin(phi))
    return (math.nan, math.nan)


def phase_matrix(phi):
    c = phase_entry(phi)
    return [[c, ZERO], [ZERO, (c[0], -c[1])]]


def signal_matrix(w):
    a = np.asarray(w, dtype=np.complex128)
    return [[(float(a[r, c].real), float(a[r, c].imag)) for c in range(2)] for r in range(2)]


def mmul(x, y):
    """Dense 2x2 product: (XY)(r,c) = X(r,0)Y(0,c) + X(r,1)Y(1,c)."""
    return [[cadd(cmul(x[r][0], y[0][c]), cmul(x[r][1], y[1][c])) for c in range(2)]
            for r in range(2)]


def mmul_t(x, y):
    """X Y^T with the plain transpose."""
    return [[cadd(cmul(x[r][0], y[c][0]), cmul(x[r][1], y[c][1])) for c in range(2)]
            for r in range(2)]


IDENTITY = [[(1.0, 0.0), ZERO], [ZERO, (1.0, 0.0)]]


def value_point(phases, w, parity):
    """Value of one sample point as the values function computes it."""
    P = [phase_matrix(p) for p in phases]
    W = signal_matrix(w)
    row = [P[0][0][0], P[0][0][1]]
    for j in range(1, len(P)):
        t = [cadd(cmul(row[0], W[0][c]), cmul(row[1], W[1][c])) for c in range(2)]
        row = [cadd(cmul(t[0], P[j][0][c]), cmul(t[1], P[j][1][c])) for c in range(2)]
    r0, r1 = row
    if parity == 0:
        a, d = P[-1][0][0], P[-1][1][1]
        return cmul(a, cmul(r1, r1))[0] + cmul(d, cmul(r0, r0))[0]
    w00, w01 = W[0][0], W[0][1]
    squares = cadd(cmul(r0, r0), cmul(r1, r1))
    twice_r0 = (2.0 * r0[0], 2.0 * r0[1])
    return cmul(w00, squares)[0] + cmul(w01, cmul(r1, twice_r0))[0]


def grad_point(phases, w, parity):
    """(entries, value) of one sample point as the gradient function computes them."""
    P = [phase_matrix(p) for p in phases]
    W = signal_matrix(w)
    n = len(P)
    L = IDENTITY
    prefix = [L]
    for k in range(n - 1):
        L = mmul(L, mmul(P[k], W))
        prefix.append(L)
    if parity == 0:
        U = mmul_t(mmul(L, P[n - 1]), L)
    else:
        M = mmul(L, P[n - 1])
        U = mmul_t(mmul(M, W), M)
    entries = []
    for j, Lj in enumerate(prefix):
        v0, v1 = Lj[0][0], Lj[1][0]
        y = [cadd(cmul(conj(v0), U[0][c]), cmul(conj(v1), U[1][c])) for c in range(2)]
        ims = (y[0][0] * v0[1] + y[0][1] * v0[0]) + (y[1][0] * v1[1] + y[1][1] * v1[0])
        e = -2.0 * ims
        if parity == 0 and j == n - 1:
            e = e * 0.5
        entries.append(e)
    return entries, U[0][0][0]


def ref_A_map(vec_phi, list_Wx, bool_parity):
    return np.array([value_point(list(vec_phi), w, bool_parity) for w in list_Wx],
                    dtype=np.float64)


def ref_gradA_map(vec_phi, list_Wx, bool_parity):
    n_phi = len(vec_phi)
    rows, vals = [], []
    for w in list_Wx:
        e, a = grad_point(list(vec_phi), w, bool_parity)
        rows.append(e)
        vals.append(a)
    grad = np.array(rows, dtype=np.float64).reshape(len(list_Wx), n_phi)
    return grad, np.array(vals, dtype=np.float64)


# Each function by its name, with the reference that models it.
REFERENCE = {"func_dorvel_A_map": ref_A_map, "func_dorvel_gradA_map": ref_gradA_map}
NAMES = list(REFERENCE)


def arrays(result):
    """The arrays of either function's result: (values,) or (derivatives, values)."""
    return result if isinstance(result, tuple) else (result,)


def result_shapes(name, n_x, n_phi):
    """The shapes of a function's result arrays for n_x points and n_phi phases."""
    return [(n_x, n_phi), (n_x,)] if name == "func_dorvel_gradA_map" else [(n_x,)]


def same_result(got, want):
    """The same kind of result (one array or a tuple of them), with the same bits."""
    if isinstance(want, tuple) != isinstance(got, tuple):
        return False
    got, want = arrays(got), arrays(want)
    return len(got) == len(want) and all(same_bits(g, w) for g, w in zip(got, want))


def same_bits(a, b):
    """True when two float arrays have the same shape and equal bits, NaN payloads aside."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if not np.array_equal(nan_a, nan_b):
        return False
    return np.array_equal(a[~nan_a].view(np.int64), b[~nan_b].view(np.int64))
