"""Meaning of func_dorvel_A_map's values, against products multiplied out
independently, and how they relate to the gradient function's values."""
import numpy as np
import pytest
from numpy.polynomial import chebyshev

import Trelvane
from cases import P, make_signals, phases, wx
from reference import ref_gradA_map, same_bits

A_map = Trelvane.func_dorvel_A_map


# --- an independent model: the products multiplied out in complex128 ----------


def half_product(phi, W):
    """V = P_0 W P_1 W ... P_{n-1} (row 0 of it is what the values sweep carries)."""
    V = P(phi[0])
    for p in phi[1:]:
        V = V @ W @ P(p)
    return V


def mirrored_value(phi, W, parity):
    """Re U(0,0) of the whole mirrored sequence with W between neighbouring phases."""
    seq = list(phi) + (list(phi[::-1]) if parity else list(phi[-2::-1]))
    U = P(seq[0])
    for p in seq[1:]:
        U = U @ W @ P(p)
    return U[0, 0].real


# --- meaning -----------------------------------------------------------------------

@pytest.mark.parametrize("n_phi", [1, 2, 3, 4, 7, 12])
@pytest.mark.parametrize("parity", [0, 1])
def test_zero_phases_give_chebyshev_polynomial(n_phi, parity):
    xs = np.concatenate([[-1.0, -0.5, 0.0, 0.5, 1.0], np.linspace(-0.999, 0.999, 41)])
    got = A_map([0.0] * n_phi, [wx(x) for x in xs], parity)
    degree = 2 * n_phi - 1 if parity else 2 * n_phi - 2
    expected = chebyshev.chebval(xs, [0.0] * degree + [1.0])
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-13)
    # At x = +-1, W = +-I and every product is exact.
    assert got[0] == (-1.0) ** degree and got[4] == 1.0


@pytest.mark.parametrize("kind", ["wx", "a_b_b_a"])
@pytest.mark.parametrize("n_phi", [1, 2, 5, 40])
@pytest.mark.parametrize("parity", [0, 1])
def test_values_are_the_mirrored_product(kind, n_phi, parity):
    """For W with equal diagonal and equal off-diagonal entries, both parities give
    Re U(0,0) of the whole mirrored sequence."""
    rng = np.random.default_rng([n_phi, parity, 3])
    phi = phases(n_phi, rng)
    W = make_signals(kind, 13, rng)
    if kind == "a_b_b_a":  # keep the products of a long sequence of order one
        W = [w / np.abs(np.linalg.eigvals(w)).max() for w in W]
    expected = [mirrored_value(phi, w, parity) for w in W]
    np.testing.assert_allclose(A_map(phi, W, parity), expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize("n_phi", [1, 2, 3, 6])
def test_even_degree_uses_plain_transpose_for_any_w(n_phi):
    """Even degree: Re (V P_{n-1} V^T)(0,0), V = P_0 W ... P_{n-2} W, for any W,
    symmetric or not (plain transpose, not the conjugate one)."""
    rng = np.random.default_rng(n_phi)
    phi = phases(n_phi, rng)
    W = make_signals("general", 11, rng)
    expected = []
    for w in W:
        V = half_product(phi[:-1], w) @ w if n_phi > 1 else np.eye(2)
        expected.append((V @ P(phi[-1]) @ V.T)[0, 0].real)
    np.testing.assert_allclose(A_map(phi, W, 0), expected, rtol=1e-12, atol=1e-12)
    # Only a symmetric W makes V^T the mirrored half: for these it is not.
    if n_phi > 1:
        mirrored = np.array([mirrored_value(phi, w, 0) for w in W])
        assert np.all(np.abs(np.array(expected) - mirrored) > 1e-6)


@pytest.mark.parametrize("n_phi", [1, 2, 3, 6])
def test_odd_degree_combines_with_first_row_of_w(n_phi):
    """Odd degree: the sweep uses all of W, the final combination only its first
    row, as if W were [[W00, W01], [W01, W00]]."""
    rng = np.random.default_rng(n_phi + 100)
    phi = phases(n_phi, rng)
    W = make_signals("general", 11, rng)
    expected = []
    for w in W:
        V = half_product(phi, w)
        centre = np.array([[w[0, 0], w[0, 1]], [w[0, 1], w[0, 0]]])
        expected.append((V @ centre @ V.T)[0, 0].real)
    got = A_map(phi, W, 1)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    # With one phase there is no sweep, so the second row of W is never read.
    if n_phi == 1:
        changed = [np.array([[w[0, 0], w[0, 1]], [7.0 - 2j, np.nan]]) for w in W]
        assert same_bits(A_map(phi, changed, 1), got)


@pytest.mark.parametrize("kind,parity", [("general", 0), ("wx", 0), ("wx", 1), ("a_b_b_a", 1)])
def test_agrees_with_values_of_gradient_function(kind, parity):
    rng = np.random.default_rng(17)
    phi = phases(6, rng)
    W = make_signals(kind, 29, rng)
    _, values = Trelvane.func_dorvel_gradA_map(phi, W, parity)
    np.testing.assert_allclose(A_map(phi, W, parity), values, rtol=1e-12, atol=1e-12)


def test_odd_degree_differs_from_gradient_values_for_other_w():
    """A W whose second row is not the first one mirrored: the values function
    still combines with the first row, the gradient function with all of W."""
    phi = [0.3, -1.1, 0.8]
    W = [np.array([[0.6, 0.8j], [0.2j, -0.4]])]
    ours = A_map(phi, W, 1)
    _, theirs = Trelvane.func_dorvel_gradA_map(phi, W, 1)
    assert abs(ours[0] - theirs[0]) > 1e-3
    assert same_bits(theirs, ref_gradA_map(phi, W, 1)[1])
