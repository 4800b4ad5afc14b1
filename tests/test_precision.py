"""Accuracy against the mirrored product evaluated with 40 significant digits.

The inputs (the doubles of W and of the phases) are taken exactly; only the
arithmetic is carried out with 40 digits, so the differences measure the
module's rounding alone.
"""
import mpmath
import numpy as np
import pytest

import Trelvane
from cases import wx

DIGITS = 40


def mp_matrix(w):
    return mpmath.matrix([[mpmath.mpc(float(w[r, c].real), float(w[r, c].imag)) for c in range(2)]
                          for r in range(2)])


def mp_phase(phi):
    e = mpmath.expj(mpmath.mpf(float(phi)))
    return mpmath.matrix([[e, 0], [0, mpmath.conj(e)]])


def mirrored_sequence(n_phi, parity):
    down = range(n_phi - 1, -1, -1) if parity else range(n_phi - 2, -1, -1)
    return list(range(n_phi)) + list(down)


def value_and_derivatives(phi, w, parity):
    """A = Re U(0,0) of P_0 W P_1 W ... W P_0 and, by the product rule over every
    occurrence of each phase (dP/dphi = i sigma_z P), dA/dphi_j."""
    with mpmath.workdps(DIGITS):
        W = mp_matrix(w)
        seq = mirrored_sequence(len(phi), parity)
        factors = [mp_phase(phi[k]) for k in seq]
        # left[t] = F_0 W F_1 W ... F_{t-1} W; right[t] = F_t W ... W F_last
        eye = mpmath.eye(2)
        left = [eye]
        for F in factors[:-1]:
            left.append(left[-1] * F * W)
        right = [None] * len(factors)
        right[-1] = factors[-1]
        for t in range(len(factors) - 2, -1, -1):
            right[t] = factors[t] * W * right[t + 1]
        value = mpmath.re(right[0][0, 0])
        sigma = mpmath.matrix([[1j, 0], [0, -1j]])
        grad = [mpmath.mpf(0)] * len(phi)
        for t, k in enumerate(seq):
            tail = W * right[t + 1] if t + 1 < len(factors) else eye
            grad[k] += mpmath.re((left[t] * sigma * factors[t] * tail)[0, 0])
        return float(value), [float(g) for g in grad]


def inputs(n_x, n_phi, seed):
    rng = np.random.default_rng(seed)
    xs = np.concatenate([[-1.0, 1.0, 0.0], rng.uniform(-1.0, 1.0, n_x - 3)])
    return list(rng.uniform(-np.pi, np.pi, n_phi)), [wx(x) for x in xs]


@pytest.mark.parametrize("n_phi", [1, 2, 3, 8, 17, 33])
@pytest.mark.parametrize("parity", [0, 1])
def test_values_within_1e_12(n_phi, parity):
    phi, W = inputs(7, n_phi, [n_phi, parity])
    got = Trelvane.func_dorvel_A_map(phi, W, parity)
    want = [value_and_derivatives(phi, w, parity)[0] for w in W]
    assert np.max(np.abs(got - want)) < 1e-12


@pytest.mark.parametrize("n_phi", [1, 2, 5, 13, 21])
@pytest.mark.parametrize("parity", [0, 1])
def test_derivatives_within_1e_11(n_phi, parity):
    phi, W = inputs(6, n_phi, [n_phi, parity, 1])
    grad, values = Trelvane.func_dorvel_gradA_map(phi, W, parity)
    for i, w in enumerate(W):
        value, derivative = value_and_derivatives(phi, w, parity)
        assert abs(values[i] - value) < 1e-12
        # Every column, the centre one (halved for even degree) included.
        assert np.max(np.abs(grad[i] - derivative)) < 1e-11
