"""What the values function and the gradient function share: the bits of the
operation-for-operation reference whatever the number, order and place of the
points, the phases and the parity, and non-finite input kept where it belongs.
Every test runs once for each function; the gradient's derivatives are checked
wherever its values are."""
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import Trelvane
from cases import EDGE_PHASES, EDGE_SIGNALS, ENTRIES, NON_FINITE, complexes, finite, make_signals, phases, wx
from reference import NAMES, REFERENCE, arrays, result_shapes, same_bits, same_result

A_NAME, GRAD_NAME = NAMES


def call(name, phi, W, parity):
    """The function's result as a tuple: (values,) or (derivatives, values)."""
    return arrays(getattr(Trelvane, name)(phi, W, parity))


def reference(name, phi, W, parity):
    return arrays(REFERENCE[name](phi, W, parity))


def assert_shapes(name, got, n_x, n_phi):
    assert [a.shape for a in got] == result_shapes(name, n_x, n_phi)
    assert all(a.dtype == np.float64 for a in got)


# --- exact bits ----------------------------------------------------------------

# Beside wx and general W, each function meets the symmetric form its own
# meaning tests use; the gradient's reference is the slower, so it stops sooner.
BITS_CASES = [(name, kind, n_phi)
              for name, kinds, most in [(A_NAME, ["wx", "a_b_b_a", "general"], 33),
                                        (GRAD_NAME, ["wx", "su2_symmetric", "general"], 24)]
              for kind in kinds for n_phi in range(1, most + 1)]


@pytest.mark.parametrize("name, kind, n_phi", BITS_CASES)
@pytest.mark.parametrize("parity", [0, 1, -1, 2])
def test_bits_equal_reference(name, kind, n_phi, parity):
    # 37 points: full blocks and a remainder for every lane width of the kernel.
    rng = np.random.default_rng([n_phi, parity % 7, len(kind)])
    phi = phases(n_phi, rng)
    W = make_signals(kind, 37, rng)
    got = call(name, phi, W, parity)
    assert_shapes(name, got, 37, n_phi)
    assert same_result(got, reference(name, phi, W, parity))


@pytest.mark.parametrize("n_x", [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 47])
@pytest.mark.parametrize("parity", [0, 1])
def test_each_point_as_if_alone(name, n_x, parity):
    """A point's bits do not depend on how many others share its call, nor where
    it falls in a block of lanes."""
    rng = np.random.default_rng(n_x)
    phi = phases(5, rng)
    W = make_signals("general", n_x, rng)
    got = call(name, phi, W, parity)
    assert_shapes(name, got, n_x, 5)
    alone = [call(name, phi, [w], parity) for w in W]
    for k, array in enumerate(got):
        rows = np.array([result[k][0] for result in alone]).reshape(array.shape)
        assert same_bits(array, rows)
    assert same_result(got, reference(name, phi, W, parity))


@pytest.mark.parametrize("parity", [0, 1])
def test_order_of_points_is_kept(name, parity):
    rng = np.random.default_rng(7)
    phi = phases(5, rng)
    W = make_signals("general", 23, rng)
    perm = rng.permutation(23)
    got = call(name, phi, W, parity)
    assert same_result(call(name, phi, [W[i] for i in perm], parity), tuple(a[perm] for a in got))
    # The same matrix in every slot gives the same bits in every slot.
    same = call(name, phi, [W[3]] * 23, parity)
    assert same_result(same, tuple(np.repeat(a[3:4], 23, axis=0) for a in got))


@pytest.mark.parametrize("phi_case", sorted(EDGE_PHASES))
@pytest.mark.parametrize("w_case", sorted(EDGE_SIGNALS))
@pytest.mark.parametrize("parity", [0, 1])
def test_bits_at_floating_point_edges(name, phi_case, w_case, parity):
    phi = EDGE_PHASES[phi_case]
    W = EDGE_SIGNALS[w_case]
    assert same_result(call(name, phi, W, parity), reference(name, phi, W, parity))


@settings(max_examples=150, deadline=None)
@given(phi=st.lists(finite, min_size=1, max_size=6),
       entries=st.lists(st.lists(complexes, min_size=4, max_size=4), min_size=0, max_size=20),
       parity=st.sampled_from([0, 1]))
@pytest.mark.parametrize("name", NAMES)
def test_random_inputs_match_reference_bits(name, phi, entries, parity):
    W = [np.array(e, dtype=np.complex128).reshape(2, 2) for e in entries]
    assert same_result(call(name, phi, W, parity), reference(name, phi, W, parity))


# --- parity and the smallest sequence ---------------------------------------------

@pytest.mark.parametrize("parity", [1, 2, -1, 3, 5, 2**31 - 1, -2**31])
def test_every_nonzero_parity_is_odd(name, parity):
    rng = np.random.default_rng(9)
    phi = phases(4, rng)
    W = make_signals("general", 10, rng)
    odd = call(name, phi, W, 1)
    assert same_result(call(name, phi, W, parity), odd)
    assert not np.allclose(call(name, phi, W, 0)[0], odd[0])


@pytest.mark.parametrize("w", [np.eye(2), wx(0.3), np.array([[2 + 1j, -3], [0.5j, 4]]),
                               np.full((2, 2), np.nan + 0j)], ids=["I", "wx", "general", "nan"])
def test_one_phase(name, w):
    """No sweep. Even degree gives value cos(phi_0) and derivative -sin(phi_0)
    whatever W is. Odd degree, U = P_0 W P_0: value Re(e^{2i phi_0} W00) and
    derivative -2 Im(e^{2i phi_0} W00); for W = I that is cos(2 phi_0), where a
    conjugate transpose would give 1."""
    even = call(name, [0.7], [w], 0)
    odd = call(name, [0.7], [w], 1)
    assert_shapes(name, even, 1, 1)
    assert even[-1][0] == pytest.approx(math.cos(0.7), abs=1e-15)
    z = np.exp(1.4j) * w[0, 0]
    np.testing.assert_allclose(odd[-1][0], z.real, rtol=1e-15, atol=1e-15)
    if name == GRAD_NAME:
        assert even[0][0, 0] == pytest.approx(-math.sin(0.7), abs=1e-15)
        np.testing.assert_allclose(odd[0][0, 0], -2 * z.imag, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("n_phi", [1, 2, 3, 8])
@pytest.mark.parametrize("parity", [0, 1])
def test_identity_signal_adds_up_the_phases(name, n_phi, parity):
    """With W = I the product is diag(e^{i theta}, e^{-i theta}), theta counting
    each phase as often as it occurs."""
    rng = np.random.default_rng(n_phi)
    phi = phases(n_phi, rng)
    theta = 2 * sum(phi) if parity else 2 * sum(phi[:-1]) + phi[-1]
    got = call(name, phi, [np.eye(2, dtype=complex)], parity)
    assert got[-1][0] == pytest.approx(math.cos(theta), abs=1e-14)
    if name == GRAD_NAME:
        expected = np.full(n_phi, -2 * math.sin(theta))
        if parity == 0:
            expected[-1] = -math.sin(theta)
        np.testing.assert_allclose(got[0][0], expected, rtol=0, atol=1e-14)


# --- non-finite input ------------------------------------------------------------

@pytest.mark.parametrize("bad", NON_FINITE)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_signal_stays_in_its_point(name, bad, entry, parity):
    rng = np.random.default_rng(11)
    phi = phases(4, rng)
    W = make_signals("general", 19, rng)
    clean = call(name, phi, W, parity)
    for pos in (0, 3, 4, 5, 7, 8, 16, 18):  # block starts, block ends and the remainder
        dirty = [w.copy() for w in W]
        dirty[pos][entry] = bad
        got = call(name, phi, dirty, parity)
        others = np.arange(19) != pos
        assert same_result(tuple(a[others] for a in got), tuple(a[others] for a in clean))
        assert same_result(got, reference(name, phi, dirty, parity))
        # Every entry takes part in the sweep, so the point's own value is spoilt.
        assert not np.isfinite(got[-1][pos])


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", [0, 2, 4])
@pytest.mark.parametrize("parity", [0, 1])
def test_non_finite_phase_spoils_every_point(name, bad, where, parity):
    rng = np.random.default_rng(12)
    phi = phases(5, rng)
    phi[where] = bad
    W = make_signals("wx", 9, rng)
    got = call(name, phi, W, parity)
    assert np.isnan(got[-1]).all()
    if name == GRAD_NAME:
        # Column 0 is read off U alone, so it is spoilt like the values.
        assert np.isnan(got[0][:, 0]).all()
    assert same_result(got, reference(name, phi, W, parity))
