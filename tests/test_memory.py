"""The memory a call needs is counted before any work that grows with it: the
results, the phases and their matrices, the per-point views and rows, and the
derivatives' scratch, which is sized for the points in flight. A call that
cannot be held is refused with MemoryError at once; one whose whole team's
scratch does not fit runs on fewer threads.

Each case runs in a child process under an address-space limit (RLIMIT_AS) set
relative to what the child already uses, so that the outcome does not depend
on how much memory the machine has."""
import os
import textwrap

import pytest

from runtime import env_with, run_script

UNDER_SANITIZER = os.environ.get("TRELVANE_SANITIZER") == "1"
pytestmark = pytest.mark.skipif(UNDER_SANITIZER,
                                reason="the sanitizer's shadow memory needs more than the limits")

MiB = 1 << 20

_PRELUDE = textwrap.dedent("""
    import hashlib, json, math, os, resource, sys
    import numpy as np
    import Trelvane

    MiB = 1 << 20
    W = lambda x: np.array([[x, 1j * math.sqrt(1 - x * x)], [1j * math.sqrt(1 - x * x), x]])
    # Starts the OpenMP team, whose stacks count against the limit.
    Trelvane.func_dorvel_gradA_map(np.zeros(64), [W(0.5)] * 4096, 0)

    def in_use():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGESIZE")

    def limit_to(extra):
        resource.setrlimit(resource.RLIMIT_AS, (in_use() + extra, resource.RLIM_INFINITY))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def digest(arrays):
        return hashlib.sha256(b"".join(a.tobytes() for a in arrays)).hexdigest()

    def outcome(call):
        try:
            return ["returned", call()]
        except MemoryError as e:
            return ["MemoryError", str(e)]
""")


_FEW_POINTS_MANY_PHASES = _PRELUDE + textwrap.dedent("""
    # One point: its scratch is one lane's prefix columns (32 bytes a phase),
    # not a whole vector block's for every thread.
    n = 1 << 24
    phi = np.zeros(n)
    x = 0.3
    # Results 128 MiB, phases and matrices 1152 MiB, scratch 512 MiB.
    limit_to(2200 * MiB)
    got = outcome(lambda: Trelvane.func_dorvel_gradA_map(phi, [W(x)], 0))
    if got[0] == "returned":
        grad, values = got[1]
        # All phases zero: the value is the Chebyshev polynomial of degree 2n - 2.
        got[1] = [abs(values[0] - math.cos((2 * n - 2) * math.acos(x))),
                  bool(np.isfinite(grad).all()), grad.shape]
    print(json.dumps(got))
""")


def test_one_point_with_many_phases_fits():
    kind, result = run_script(_FEW_POINTS_MANY_PHASES)
    assert kind == "returned", result
    error, finite, shape = result
    assert error < 1e-6 and finite and shape == [1, 1 << 24]


_SMALLER_TEAM = _PRELUDE + textwrap.dedent("""
    # 64 points on 8 threads (OMP_NUM_THREADS): the results and phases fit
    # with room for at most 300 MiB of scratch, while every thread would hold
    # at least 2 lanes x 2^20 phases x 32 bytes = 64 MiB, 512 MiB in all.
    n_x, n_phi = 64, 1 << 20
    rng = np.random.default_rng(3)
    phi = rng.uniform(-math.pi, math.pi, n_phi)
    Ws = [W(x) for x in rng.uniform(-1, 1, n_x)]
    fixed = n_x * (n_phi + 1) * 8 + n_phi * 72
    limit_to(fixed + 300 * MiB)
    limited = outcome(lambda: Trelvane.func_dorvel_gradA_map(phi, Ws, 1))
    unlimit()
    if limited[0] == "returned":
        limited[1] = digest(limited[1]) == digest(Trelvane.func_dorvel_gradA_map(phi, Ws, 1))
    print(json.dumps(limited))
""")


def test_scratch_beyond_the_limit_gives_a_smaller_team():
    env = env_with(OMP_NUM_THREADS="8")
    kind, same_bits = run_script(_SMALLER_TEAM, env=env)
    assert kind == "returned", same_bits
    assert same_bits is True


_REFUSED_BEFORE_CONVERSION = _PRELUDE + textwrap.dedent("""
    name, dtype = sys.argv[1], sys.argv[2]

    class Counted(np.ndarray):
        # Counts the items read: none may be, before the call is refused.
        read = 0
        def __getitem__(self, i):
            Counted.read += 1
            return super().__getitem__(i)

    # 4e8 phases cost nothing as a broadcast array; converted they need 28.8 GB.
    phi = np.broadcast_to(np.array(0.25, dtype=dtype), (4 * 10 ** 8,)).view(Counted)
    limit_to(4096 * MiB)
    got = outcome(lambda: getattr(Trelvane, name)(phi, [W(0.5)], 0))
    print(json.dumps(got + [Counted.read]))
""")


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize("name", ["func_dorvel_A_map", "func_dorvel_gradA_map"])
def test_huge_phases_refused_before_any_is_read(name, dtype):
    kind, message, read = run_script(_REFUSED_BEFORE_CONVERSION, name, dtype)
    assert kind == "MemoryError"
    assert message.startswith(name + " would need "), message
    assert read == 0
