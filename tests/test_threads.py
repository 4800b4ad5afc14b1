"""Results do not depend on how many OpenMP threads share the work: every
thread count, and every way of splitting the points among the threads, gives
the bits of a run on one thread."""
import math

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import Trelvane
from reference import ref_A_map, ref_gradA_map, same_bits
from runtime import module_openmp

# Above the size below which a call stays on the calling thread.
N_X, N_PHI = 2053, 40


def signals(n, rng):
    W = list(rng.normal(size=(n, 2, 2)) + 1j * rng.normal(size=(n, 2, 2)))
    # A few non-finite points spread over the range: they must stay in their rows
    # whichever thread computes them.
    for pos, bad in [(0, np.nan), (n // 3, np.inf), (n // 2, complex(0, np.nan)), (n - 1, -np.inf)]:
        W[pos][1, 0] = bad
    return W


def compute(phi, W):
    return {
        "A0": Trelvane.func_dorvel_A_map(phi, W, 0),
        "A1": Trelvane.func_dorvel_A_map(phi, W, 1),
        **{f"{name}{p}": arr for p in (0, 1)
           for name, arr in zip(("G", "V"), Trelvane.func_dorvel_gradA_map(phi, W, p))},
    }


def assert_same_results(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        assert same_bits(got[key], expected[key]), key


def inputs(n_x, n_phi):
    rng = np.random.default_rng([n_x, n_phi])
    phi = [float(p) for p in rng.uniform(-math.pi, math.pi, n_phi)]
    return phi, signals(n_x, rng)


@pytest.fixture(scope="module")
def openmp():
    """The runtime that threadpoolctl's limits must reach for the counts to vary."""
    return module_openmp()


@pytest.fixture(scope="module")
def big():
    return inputs(N_X, N_PHI)


@pytest.fixture(scope="module")
def one_thread(openmp, big):
    with threadpool_limits(limits=1, user_api="openmp"):
        return compute(*big)


def test_one_thread_matches_reference(big, one_thread):
    """Rows from every part of the range, so that the other tests compare with
    bits that are right."""
    phi, W = big
    idx = sorted({0, 1, 15, 16, 17, N_X // 3, N_X // 2, N_X - 2, N_X - 1,
                  *np.random.default_rng(1).choice(N_X, 12, replace=False).tolist()})
    sub = [W[i] for i in idx]
    for p in (0, 1):
        assert same_bits(one_thread[f"A{p}"][idx], ref_A_map(phi, sub, p))
        grad, values = ref_gradA_map(phi, sub, p)
        assert same_bits(one_thread[f"G{p}"][idx], grad)
        assert same_bits(one_thread[f"V{p}"][idx], values)


# Every thread count on the inputs checked above; then fewer blocks of points
# than threads, and ranges that do not divide evenly.
SPLITS = [(N_X, N_PHI, threads) for threads in [2, 3, 4, 7, 8, 16]] + [
    (n_x, n_phi, threads)
    for n_x, n_phi in [(40, 2000), (97, 700), (N_X + 1, N_PHI), (17, 5000)]
    for threads in [2, 7, 8]]


@pytest.mark.parametrize("n_x, n_phi, threads", SPLITS)
def test_thread_count_keeps_bits(openmp, n_x, n_phi, threads):
    phi, W = inputs(n_x, n_phi)
    with threadpool_limits(limits=1, user_api="openmp"):
        serial = compute(phi, W)
    with threadpool_limits(limits=threads, user_api="openmp"):
        got = compute(phi, W)
    assert_same_results(got, serial)


STACK_FORMS = {
    "c_order": lambda a: a,
    "inner_transposed": lambda a: np.ascontiguousarray(a.transpose(0, 2, 1)).transpose(0, 2, 1),
    "reversed_points": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "every_other_point": lambda a: np.repeat(a, 2, axis=0)[::2],
    "fortran_order": lambda a: np.asfortranarray(a),
    "read_only": lambda a: _read_only(a),
}


def _read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


@pytest.mark.parametrize("form", sorted(STACK_FORMS))
@pytest.mark.parametrize("parity", [0, 1])
def test_one_array_of_matrices_equals_a_list(form, parity):
    """An (n, 2, 2) array in any memory layout is read as its n matrices, also
    when the work is split among threads."""
    rng = np.random.default_rng(len(form))
    W = rng.normal(size=(2053, 2, 2)) + 1j * rng.normal(size=(2053, 2, 2))
    phi = list(rng.uniform(-np.pi, np.pi, 30))
    stacked = STACK_FORMS[form](W)
    assert np.array_equal(stacked, W)
    as_list = list(W)
    assert same_bits(Trelvane.func_dorvel_A_map(phi, stacked, parity),
                     Trelvane.func_dorvel_A_map(phi, as_list, parity))
    g_stacked, v_stacked = Trelvane.func_dorvel_gradA_map(phi, stacked, parity)
    g_list, v_list = Trelvane.func_dorvel_gradA_map(phi, as_list, parity)
    assert same_bits(g_stacked, g_list) and same_bits(v_stacked, v_list)
