"""Derivatives and values of func_dorvel_gradA_map: exact bits against the
operation-for-operation reference, and meaning against derivatives of the
mirrored product worked out independently."""
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import Trelvane
from cases import EDGE_PHASES, EDGE_SIGNALS, ENTRIES, NON_FINITE, P, complexes, finite, make_signals, phases, wx
from reference import ref_gradA_map, same_bits

gradA_map = Trelvane.func_dorvel_gradA_map

SIGMA_Z = np.diag([1.0, -1.0])


# --- independent models, in complex128 ---------------------------------------------


def mirrored_indices(n_phi, parity):
    down = range(n_phi - 1, -1, -1) if parity else range(n_phi - 2, -1, -1)
    return list(range(n_phi)) + list(down)


def mirrored_value_and_derivatives(phi, W, parity):
    """A = Re U(0,0) of P_0 W P_1 ... W P_0 and dA/dphi_j, differentiating every
    occurrence of phi_j (d P/d phi = i sigma_z P)."""
    seq = mirrored_indices(len(phi), parity)

    def product(replace_at=None):
        M = np.eye(2, dtype=complex)
        for t, k in enumerate(seq):
            if t:
                M = M @ W
            factor = P(phi[k])
            M = M @ (1j * SIGMA_Z @ factor if t == replace_at else factor)
        return M

    value = product()[0, 0].real
    grad = np.zeros(len(phi))
    for t, k in enumerate(seq):
        grad[k] += product(replace_at=t)[0, 0].real
    return grad, value


def entry_formula(phi, W, parity):
    """-2 Im(v^H U v), v = column 0 of L_j = P_0 W ... P_{j-1} W, for any W;
    U = (L P L^T) for even degree, (L P W)(L P)^T for odd; even degree halves
    the centre column."""
    n = len(phi)
    L = [np.eye(2, dtype=complex)]
    for k in range(n - 1):
        L.append(L[-1] @ P(phi[k]) @ W)
    M = L[-1] @ P(phi[-1])
    U = M @ L[-1].T if parity == 0 else M @ W @ M.T
    grad = np.array([-2.0 * (Lj[:, 0].conj() @ U @ Lj[:, 0]).imag for Lj in L])
    if parity == 0:
        grad[-1] *= 0.5
    return grad, U[0, 0].real


def check_shapes(grad, values, n_x, n_phi):
    assert grad.dtype == np.float64 and grad.shape == (n_x, n_phi)
    assert values.dtype == np.float64 and values.shape == (n_x,)


# --- exact bits ----------------------------------------------------------------

@pytest.mark.parametrize("kind", ["wx", "su2_symmetric", "general"])
@pytest.mark.parametrize("n_phi", range(1, 25))
@pytest.mark.parametrize("parity", [0, 1, -1, 2])
def test_bits_equal_reference(kind, n_phi, parity):
    # 37 points: full blocks and a remainder for every lane width of the kernel.
    rng = np.random.default_rng([n_phi, parity % 7, len(kind), 1])
    phi = phases(n_phi, rng)
    W = make_signals(kind, 37, rng)
    grad, values = gradA_map(phi, W, parity)
    check_shapes(grad, values, 37, n_phi)
    ref_grad, ref_values = ref_gradA_map(phi, W, parity)
    assert same_bits(grad, ref_grad)
    assert same_bits(values, ref_values)


@pytest.mark.parametrize("n_x", [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33])
@pytest.mark.parametrize("parity", [0, 1])
def test_each_point_as_if_alone(n_x, parity):
    """A point's row does not depend on how many others share its call, nor where
    it falls in a block of lanes."""
    rng = np.random.default_rng(n_x + 50)
    phi = phases(4, rng)
    W = make_signals("general", n_x, rng)
    grad, values = gradA_map(phi, W, parity)
    check_shapes(grad, values, n_x, 4)
    for i, w in enumerate(W):
        g1, v1 = gradA_map(phi, [w], parity)
        assert same_bits(grad[i], g1[0]) and same_bits(values[i], v1[0])
    ref_grad, ref_values = ref_gradA_map(phi, W, parity)
    assert same_bits(grad, ref_grad) and same_bits(values, ref_values)


@pytest.mark.parametrize("parity", [0, 1])
def test_order_of_points_is_kept(parity):
    rng = np.random.default_rng(8)
    phi = phases(5, rng)
    W = make_signals("general", 23, rng)
    perm = rng.permutation(23)
    grad, values = gradA_map(phi, W, parity)
    pg, pv = gradA_map(phi, [W[i] for i in perm], parity)
    assert same_bits(pg, grad[perm]) and same_bits(pv, values[perm])


@pytest.mark.parametrize("phi_case", sorted(EDGE_PHASES))
@pytest.mark.parametrize("w_case", sorted(EDGE_SIGNALS))
@pytest.mark.parametrize("parity", [0, 1])
def test_bits_at_floating_point_edges(phi_case, w_case, parity):
    phi = EDGE_PHASES[phi_case]
    W = EDGE_SIGNALS[w_case]
    grad, values = gradA_map(phi, W, parity)
    ref_grad, ref_values = ref_gradA_map(phi, W, parity)
    assert same_bits(grad, ref_grad) and same_bits(values, ref_values)


# --- non-finite input ------------------------------------------------------------

@pytest.mark.parametrize("bad", NON_FINITE)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_signal_stays_in_its_row(bad, entry, parity):
    rng = np.random.default_rng(13)
    phi = phases(4, rng)
    W = make_signals("general", 19, rng)
    clean_grad, clean_values = gradA_map(phi, W, parity)
    for pos in (0, 3, 4, 8, 18):  # block starts, block ends and the remainder
        dirty = [w.copy() for w in W]
        dirty[pos][entry] = bad
        grad, values = gradA_map(phi, dirty, parity)
        others = np.arange(19) != pos
        assert same_bits(grad[others], clean_grad[others])
        assert same_bits(values[others], clean_values[others])
        ref_grad, ref_values = ref_gradA_map(phi, dirty, parity)
        assert same_bits(grad, ref_grad) and same_bits(values, ref_values)
        assert not np.isfinite(values[pos])


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", [0, 2, 4])
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_phase_spoils_every_point(bad, where, parity):
    rng = np.random.default_rng(14)
    phi = phases(5, rng)
    phi[where] = bad
    W = make_signals("wx", 9, rng)
    grad, values = gradA_map(phi, W, parity)
    assert np.isnan(values).all()
    # Column 0 is read off U alone, so it is spoilt like the values.
    assert np.isnan(grad[:, 0]).all()
    ref_grad, ref_values = ref_gradA_map(phi, W, parity)
    assert same_bits(grad, ref_grad) and same_bits(values, ref_values)


# --- meaning -----------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["wx", "su2_symmetric"])
@pytest.mark.parametrize("n_phi", [1, 2, 3, 6, 20])
@pytest.mark.parametrize("parity", [0, 1])
def test_entries_are_derivatives_of_the_mirrored_product(kind, n_phi, parity):
    """For symmetric, unitary, det-1 W every column is dA/dphi_j counting both
    occurrences of phi_j, and the centre column of even degree its one
    occurrence."""
    rng = np.random.default_rng([n_phi, parity, len(kind), 2])
    phi = phases(n_phi, rng)
    W = make_signals(kind, 9, rng)
    grad, values = gradA_map(phi, W, parity)
    for i, w in enumerate(W):
        exp_grad, exp_value = mirrored_value_and_derivatives(phi, w, parity)
        np.testing.assert_allclose(grad[i], exp_grad, rtol=0, atol=1e-12)
        assert values[i] == pytest.approx(exp_value, abs=1e-12)


@pytest.mark.parametrize("kind", ["wx", "su2_symmetric"])
@pytest.mark.parametrize("parity", [0, 1])
def test_entries_match_finite_differences_of_values(kind, parity):
    """The module's own values, moved one phase at a time, agree with its
    derivatives, the last column included."""
    rng = np.random.default_rng(31 + parity)
    phi = phases(7, rng)
    W = make_signals(kind, 40, rng)
    grad, _ = gradA_map(phi, W, parity)
    h = 1e-5
    for j in range(len(phi)):
        up, down = list(phi), list(phi)
        up[j] += h
        down[j] -= h
        fd = (gradA_map(up, W, parity)[1] - gradA_map(down, W, parity)[1]) / (2 * h)
        np.testing.assert_allclose(grad[:, j], fd, rtol=0, atol=1e-8, err_msg=f"column {j}")


@pytest.mark.parametrize("n_phi", [1, 2, 3, 7])
@pytest.mark.parametrize("parity", [0, 1])
def test_any_w_follows_the_entry_formula(n_phi, parity):
    """For W that is neither symmetric nor unitary the entries are still
    -2 Im(v^H U v) and the values Re U(0,0) with all four entries of W."""
    rng = np.random.default_rng([n_phi, parity, 3])
    phi = phases(n_phi, rng)
    W = make_signals("general", 11, rng)
    W = [w / np.abs(w).max() for w in W]
    grad, values = gradA_map(phi, W, parity)
    for i, w in enumerate(W):
        exp_grad, exp_value = entry_formula(phi, w, parity)
        np.testing.assert_allclose(grad[i], exp_grad, rtol=1e-11, atol=1e-11)
        assert values[i] == pytest.approx(exp_value, rel=1e-11, abs=1e-11)


@pytest.mark.parametrize("w", [np.eye(2), wx(0.3), np.array([[2 + 1j, -3], [0.5j, 4]]),
                               np.full((2, 2), np.nan + 0j)], ids=["I", "wx", "general", "nan"])
def test_one_phase_even_degree_ignores_w(w):
    grad, values = gradA_map([0.7], [w], 0)
    check_shapes(grad, values, 1, 1)
    assert values[0] == pytest.approx(math.cos(0.7), abs=1e-15)
    assert grad[0, 0] == pytest.approx(-math.sin(0.7), abs=1e-15)


@pytest.mark.parametrize("w", [np.eye(2), wx(0.3), np.array([[2 + 1j, -3], [0.5j, 4]])],
                         ids=["I", "wx", "general"])
def test_one_phase_odd_degree(w):
    """U = P_0 W P_0: value Re(e^{2i phi_0} W00), derivative -2 Im(e^{2i phi_0} W00).
    For W = I this is cos(2 phi_0), where a conjugate transpose would give 1."""
    grad, values = gradA_map([0.7], [w], 5)
    z = np.exp(1.4j) * w[0, 0]
    np.testing.assert_allclose(values[0], z.real, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(grad[0, 0], -2 * z.imag, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("n_phi", [1, 2, 3, 8])
@pytest.mark.parametrize("parity", [0, 1])
def test_identity_signal_adds_up_the_phases(n_phi, parity):
    """With W = I the product is diag(e^{i theta}, e^{-i theta}), theta counting
    each phase as often as it occurs."""
    rng = np.random.default_rng(n_phi)
    phi = phases(n_phi, rng)
    theta = 2 * sum(phi) if parity else 2 * sum(phi[:-1]) + phi[-1]
    grad, values = gradA_map(phi, [np.eye(2, dtype=complex)], parity)
    expected = np.full(n_phi, -2 * math.sin(theta))
    if parity == 0:
        expected[-1] = -math.sin(theta)
    assert values[0] == pytest.approx(math.cos(theta), abs=1e-14)
    np.testing.assert_allclose(grad[0], expected, rtol=0, atol=1e-14)


@pytest.mark.parametrize("parity", [1, 2, -1, 3, 2**31 - 1, -2**31])
def test_every_nonzero_parity_is_odd(parity):
    rng = np.random.default_rng(10)
    phi = phases(4, rng)
    W = make_signals("general", 10, rng)
    odd_grad, odd_values = gradA_map(phi, W, 1)
    grad, values = gradA_map(phi, W, parity)
    assert same_bits(grad, odd_grad) and same_bits(values, odd_values)
    assert not np.allclose(gradA_map(phi, W, 0)[0], odd_grad)


# --- random inputs ------------------------------------------------------------------

@settings(max_examples=150, deadline=None)
@given(phi=st.lists(finite, min_size=1, max_size=6),
       entries=st.lists(st.lists(complexes, min_size=4, max_size=4), min_size=0, max_size=12),
       parity=st.sampled_from([0, 1]))
def test_random_inputs_match_reference_bits(phi, entries, parity):
    W = [np.array(e, dtype=np.complex128).reshape(2, 2) for e in entries]
    grad, values = gradA_map(phi, W, parity)
    ref_grad, ref_values = ref_gradA_map(phi, W, parity)
    assert same_bits(grad, ref_grad) and same_bits(values, ref_values)
