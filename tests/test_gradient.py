"""Meaning of func_dorvel_gradA_map's derivatives and values, against
derivatives of the mirrored product worked out independently and against
finite differences of its own values."""

import numpy as np
import pytest

import Trelvane
from cases import P, make_signals, phases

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
