"""Values of func_dorvel_A_map: exact bits against the operation-for-operation
reference, and meaning against products multiplied out independently."""
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from numpy.polynomial import chebyshev

import Trelvane
from cases import EDGE_PHASES, EDGE_SIGNALS, ENTRIES, NON_FINITE, P, complexes, finite, make_signals, phases, wx
from reference import ref_A_map, ref_gradA_map, same_bits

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


# --- exact bits ----------------------------------------------------------------

@pytest.mark.parametrize("kind", ["wx", "a_b_b_a", "general"])
@pytest.mark.parametrize("n_phi", range(1, 34))
@pytest.mark.parametrize("parity", [0, 1, -1, 2])
def test_bits_equal_reference(kind, n_phi, parity):
    # 37 points: full blocks and a remainder for every lane width of the kernel.
    rng = np.random.default_rng([n_phi, parity % 7, len(kind)])
    phi = phases(n_phi, rng)
    W = make_signals(kind, 37, rng)
    got = A_map(phi, W, parity)
    assert got.dtype == np.float64 and got.shape == (37,)
    assert same_bits(got, ref_A_map(phi, W, parity))


@pytest.mark.parametrize("n_x", [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 47])
@pytest.mark.parametrize("parity", [0, 1])
def test_each_point_as_if_alone(n_x, parity):
    """A point's bits do not depend on how many others share its call, nor where
    it falls in a block of lanes."""
    rng = np.random.default_rng(n_x)
    phi = phases(5, rng)
    W = make_signals("general", n_x, rng)
    got = A_map(phi, W, parity)
    assert got.shape == (n_x,) and got.dtype == np.float64
    alone = [A_map(phi, [w], parity)[0] for w in W]
    assert same_bits(got, np.array(alone, dtype=np.float64))
    assert same_bits(got, ref_A_map(phi, W, parity))


@pytest.mark.parametrize("parity", [0, 1])
def test_order_of_points_is_kept(parity):
    rng = np.random.default_rng(7)
    phi = phases(4, rng)
    W = make_signals("general", 21, rng)
    perm = rng.permutation(21)
    got = A_map(phi, W, parity)
    assert same_bits(A_map(phi, [W[i] for i in perm], parity), got[perm])
    # The same matrix in every slot gives the same bits in every slot.
    same = A_map(phi, [W[3]] * 21, parity)
    assert same_bits(same, np.full(21, got[3]))


@pytest.mark.parametrize("phi_case", sorted(EDGE_PHASES))
@pytest.mark.parametrize("w_case", sorted(EDGE_SIGNALS))
@pytest.mark.parametrize("parity", [0, 1])
def test_bits_at_floating_point_edges(phi_case, w_case, parity):
    phi = EDGE_PHASES[phi_case]
    W = EDGE_SIGNALS[w_case]
    assert same_bits(A_map(phi, W, parity), ref_A_map(phi, W, parity))


# --- non-finite input ------------------------------------------------------------

@pytest.mark.parametrize("bad", NON_FINITE)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_signal_stays_in_its_point(bad, entry, parity):
    rng = np.random.default_rng(11)
    phi = phases(4, rng)
    W = make_signals("general", 19, rng)
    clean = A_map(phi, W, parity)
    for pos in (0, 7, 8, 16, 18):  # block starts, block ends and the remainder
        dirty = [w.copy() for w in W]
        dirty[pos][entry] = bad
        got = A_map(phi, dirty, parity)
        others = np.arange(19) != pos
        assert same_bits(got[others], clean[others])
        assert same_bits(got, ref_A_map(phi, dirty, parity))
    # A non-finite entry that takes part in the sweep spoils its own point.
    dirty = [w.copy() for w in W]
    dirty[5][entry] = bad
    assert not np.isfinite(A_map(phi, dirty, parity)[5])


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", [0, 2, 4])
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_phase_spoils_every_point(bad, where, parity):
    rng = np.random.default_rng(12)
    phi = phases(5, rng)
    phi[where] = bad
    W = make_signals("wx", 9, rng)
    got = A_map(phi, W, parity)
    assert np.isnan(got).all()
    assert same_bits(got, ref_A_map(phi, W, parity))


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


@pytest.mark.parametrize("parity", [0, 1])
def test_identity_signal_adds_up_the_phases(parity):
    rng = np.random.default_rng(5)
    for n_phi in (1, 2, 3, 8):
        phi = phases(n_phi, rng)
        total = 2 * sum(phi) if parity else 2 * sum(phi[:-1]) + phi[-1]
        got = A_map(phi, [np.eye(2, dtype=complex)], parity)
        assert got[0] == pytest.approx(math.cos(total), abs=1e-14)


@pytest.mark.parametrize("w", [np.eye(2), wx(0.3), np.array([[2 + 1j, -3], [0.5j, 4]]),
                               np.full((2, 2), np.nan + 0j)], ids=["I", "wx", "general", "nan"])
def test_one_phase(w):
    """No sweep: even degree gives cos(phi_0) whatever W is; odd degree gives
    Re(e^{2i phi_0} W00)."""
    phi = [0.7]
    assert A_map(phi, [w], 0)[0] == pytest.approx(math.cos(0.7), abs=1e-15)
    odd = A_map(phi, [w], 1)[0]
    np.testing.assert_allclose(odd, (np.exp(1.4j) * w[0, 0]).real, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("parity", [1, 2, -1, 3, 2**31 - 1, -2**31])
def test_every_nonzero_parity_is_odd(parity):
    rng = np.random.default_rng(9)
    phi = phases(4, rng)
    W = make_signals("general", 10, rng)
    odd = A_map(phi, W, 1)
    assert same_bits(A_map(phi, W, parity), odd)
    assert not np.allclose(A_map(phi, W, 0), odd)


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


# --- random inputs ------------------------------------------------------------------

@settings(max_examples=150, deadline=None)
@given(phi=st.lists(finite, min_size=1, max_size=6),
       entries=st.lists(st.lists(complexes, min_size=4, max_size=4), min_size=0, max_size=20),
       parity=st.sampled_from([0, 1]))
def test_random_inputs_match_reference_bits(phi, entries, parity):
    W = [np.array(e, dtype=np.complex128).reshape(2, 2) for e in entries]
    assert same_bits(A_map(phi, W, parity), ref_A_map(phi, W, parity))
