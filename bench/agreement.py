"""Agreement with the module: every peer's values and derivatives against the
module's on the same inputs, each result's largest difference and whether its
bits match. Runs before any timing; a difference above TOL stops the run."""
import sys

import numpy as np

import Trelvane
from threadpoolctl import threadpool_limits

from peak_memory import make_inputs  # same inputs in every script
from peers import in_context

TOL = 1e-10
BOTH_PARITIES_UP_TO = 200_000  # n_x * n_phi up to which both parities are checked


class Disagreement(Exception):
    pass


def max_abs_diff(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return float("inf")
    if not (np.isfinite(a).all() and np.isfinite(b).all()):
        return float("inf")
    return float(np.max(np.abs(a - b))) if a.size else 0.0


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint64), b.view(np.uint64)))


def module_function(func):
    """The module's function for "values" or "derivatives"."""
    return Trelvane.func_dorvel_A_map if func == "values" else Trelvane.func_dorvel_gradA_map


def module_call(func, phi, W, parity, threads=None):
    """The module's values or derivatives, on `threads` OpenMP threads (None: all)."""
    f = module_function(func)
    if threads is None:
        return f(phi, W, parity)
    with threadpool_limits(limits=threads, user_api="openmp"):
        return f(phi, W, parity)


def check_case(n_x, n_phi, parity, calls, seed, log):
    """Every peer in `calls`, and the module on one thread, against the module
    on all threads at one size and parity: one row per result compared.
    Raises Disagreement at the first difference above TOL."""
    phi, W = make_inputs(n_x, n_phi, seed)
    ref_v = module_call("values", phi, W, parity)
    ref_g, ref_gv = module_call("derivatives", phi, W, parity)
    one_v = module_call("values", phi, W, parity, threads=1)
    one_g, one_gv = module_call("derivatives", phi, W, parity, threads=1)
    rows = []

    def record(impl, func, got, ref):
        diff = max_abs_diff(got, ref)
        rows.append({"n_x": n_x, "n_phi": n_phi, "parity": parity, "impl": impl,
                     "func": func, "max_abs_diff": diff,
                     "same_bits": same_bits(got, ref)})
        if not diff <= TOL:
            raise Disagreement(f"{impl} {func} at {n_x}x{n_phi} parity {parity}: "
                               f"max |difference| from the module = {diff:.3e} > {TOL:g}")

    record("module_1t", "values", one_v, ref_v)
    record("module_1t", "derivatives", one_g, ref_g)
    record("module_1t", "derivative-call values", one_gv, ref_gv)
    # The two functions compute the value along different routes.
    record("module gradA values vs A values", "values", ref_gv, ref_v)
    for name, c in calls.items():
        p, w = c["prepare"](phi, W)
        with in_context(c):
            v = c["values"](p, w, parity)
            g, gv = c["derivatives"](p, w, parity)
        record(name, "values", np.asarray(v), ref_v)
        record(name, "derivatives", np.asarray(g), ref_g)
        record(name, "derivative-call values", np.asarray(gv), ref_gv)
    worst = max(r["max_abs_diff"] for r in rows)
    log(f"  ok {n_x}x{n_phi} parity {parity}: worst |diff| {worst:.1e}")
    return rows


def check_cases(sizes, timed_parity, calls, seed, log):
    """check_case at every size, once each: in the timed parity, and in the
    other one too where the size is cheap enough."""
    cases = []
    for nx, nphi in sizes:
        for parity in (0, 1):
            if parity == timed_parity or nx * nphi <= BOTH_PARITIES_UP_TO:
                if (nx, nphi, parity) not in cases:
                    cases.append((nx, nphi, parity))
    rows = []
    for nx, nphi, parity in cases:
        rows += check_case(nx, nphi, parity, calls, seed, log)
    return rows


def abort_disagreement(msg):
    """Says that the implementations disagree; the run's exit status."""
    print("\n" + "!" * 72, file=sys.stderr)
    print(f"ABORTED: implementations disagree.\n{msg}", file=sys.stderr)
    print("!" * 72, file=sys.stderr)
    return 2
