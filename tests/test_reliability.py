"""Process-level robustness: fork, leaks and reference counts, concurrent
callers, OpenMP thread controls, and results too large to allocate."""
import gc
import math
import multiprocessing
import os
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import Trelvane
from cases import AsFloat, AsIndex, HugeLen, Seq
from reference import ref_A_map, ref_gradA_map, same_bits
from runtime import HANG_GUARD, module_openmp, run_script, thread_count

A_map = Trelvane.func_dorvel_A_map
gradA_map = Trelvane.func_dorvel_gradA_map

# Set by .ci/sanitize.sh. AddressSanitizer keeps freed memory in quarantine and
# maps shadow memory, so resident-size figures mean nothing under it.
UNDER_SANITIZER = os.environ.get("TRELVANE_SANITIZER") == "1"

# Well above the work below which the module stays on the calling thread, so both functions
# run on the thread pool; 2003 = 8 * 250 + 3 leaves a ragged last block.
BIG_X, BIG_PHI = 2003, 40



def signal_stack(n, seed):
    """n symmetric unitary signal matrices W(x) = [[x, i s], [i s, x]], as one
    (n, 2, 2) complex128 array (which the module accepts as the list)."""
    x = np.random.default_rng(seed).uniform(-1.0, 1.0, n)
    s = np.sqrt(1.0 - x * x)
    w = np.empty((n, 2, 2), dtype=np.complex128)
    w[:, 0, 0] = w[:, 1, 1] = x
    w[:, 0, 1] = w[:, 1, 0] = 1j * s
    return w


def phases(n, seed):
    return list(np.random.default_rng(seed + 1000).uniform(-np.pi, np.pi, n))


def all_results(phi, wx):
    """Both functions, both parities, as a flat list of arrays."""
    out = []
    for parity in (0, 1):
        out.append(A_map(phi, wx, parity))
        out.extend(gradA_map(phi, wx, parity))
    return out


def assert_same(got, want):
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        assert same_bits(g, w), f"result {k} differs"


@pytest.fixture(scope="module")
def big_case():
    """Inputs that use the pool, and their results on one thread."""
    phi, wx = phases(BIG_PHI, 1), signal_stack(BIG_X, 1)
    with threadpool_limits(limits=1, user_api="openmp"):
        serial = all_results(phi, wx)
    return phi, wx, serial


# --- fork ----------------------------------------------------------------------

def _run_in_child(phi, wx):
    before = thread_count()  # a forked child starts with the forking thread only
    results = all_results(phi, wx)
    return results, thread_count() - before


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_forked_child_computes_same_results(big_case):
    phi, wx, serial = big_case
    parent = all_results(phi, wx)  # default thread count: the pool exists before the fork
    assert_same(parent, serial)
    runtime = module_openmp()

    with multiprocessing.get_context("fork").Pool(1) as pool:
        child, new_threads = pool.apply_async(_run_in_child, (phi, wx)).get(timeout=HANG_GUARD)

    assert_same(child, parent)
    if runtime["prefix"] == "libomp":
        # LLVM's runtime rebuilds its pool in the child at full size: the child's
        # call runs on a whole team.
        assert new_threads == runtime["num_threads"] - 1
    else:
        # GNU libgomp cannot, and would hang: the module computes on the
        # calling thread in every forked child.
        assert runtime["prefix"] == "libgomp"
        assert new_threads == 0


# --- leaks and reference counts ------------------------------------------------

def leak_cases():
    """(function, args, expected exception or None). The failing cases convert
    large items before they fail, so a leaked conversion shows in the RSS."""
    eye = np.eye(2, dtype=np.complex128)
    c128 = [eye, signal_stack(1, 2)[0], signal_stack(1, 3)[0].T, eye[::-1, ::-1]]
    mixed = [np.eye(2), [[0.5, 1j], [1j, 0.5]], np.eye(2, dtype=np.float32), eye]
    phi = [0.1, -0.4, AsFloat(0.25), 1, np.float32(0.5), True]
    big_float = np.zeros((1024, 2, 2))  # converted to a new 64 KiB complex array
    objects = dict(
        c128=c128, mixed=mixed, phi=phi, stack=signal_stack(64, 4), phi12=phases(12, 4),
        phi_arr=np.linspace(0.0, 1.0, 7), parity=AsIndex(1), big_float=big_float,
        refused_wx=Seq([eye, big_float, "not a number"]),
        refused_phi=Seq([0.5] * 4096 + ["x"]),
        shaped_wx=[eye, big_float], square3=[eye, np.eye(3, dtype=np.complex128)],
        huge=HugeLen(),
    )
    o = objects
    cases = [
        (A_map, (o["phi"], o["c128"], 0), None),
        (gradA_map, (o["phi"], o["mixed"], o["parity"]), None),
        (A_map, (o["phi_arr"], o["stack"], 1), None),
        (gradA_map, (o["phi12"], o["stack"], 0), None),
        (gradA_map, ([], [], 0), None),
        (A_map, (o["phi"], o["c128"], 1.0), TypeError),
        (gradA_map, (o["phi"], o["refused_wx"], 1), TypeError),
        (A_map, (o["refused_phi"], o["c128"], 1), TypeError),
        (gradA_map, ((p for p in o["phi12"]), o["c128"], 1), TypeError),
        (A_map, (o["phi"], o["c128"], 2 ** 31), TypeError),
        (gradA_map, (o["phi"], o["shaped_wx"], 0), ValueError),
        (A_map, (o["phi"], o["square3"], 1), ValueError),
        (A_map, ([], o["c128"], 0), ValueError),
        (gradA_map, ([], o["c128"], 1), ValueError),
        (A_map, (o["huge"], o["c128"], 0), ValueError),
        (gradA_map, (o["phi"], o["huge"], 0), ValueError),
    ]
    return cases, objects


def run_case(fn, args, expected):
    if expected is None:
        out = fn(*args)
        # The result is the caller's alone: dropping it frees it.
        arrays = list(out) if isinstance(out, tuple) else [out]
        refs = [weakref.ref(a) for a in arrays]
        del out, arrays
        assert all(r() is None for r in refs), "result kept alive by the module"
    else:
        with pytest.raises(expected):
            fn(*args)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tracked_objects(objects):
    """Every argument object, the arrays inside the lists included."""
    out = {}
    for name, obj in objects.items():
        out[name] = obj
        if isinstance(obj, list):
            for k, item in enumerate(obj):
                if not isinstance(item, (int, float)):
                    out[f"{name}[{k}]"] = item
    return out


@pytest.mark.skipif(UNDER_SANITIZER, reason="ASan's quarantine and shadow memory swamp RSS")
def test_repeated_calls_leak_neither_memory_nor_references():
    cases, objects = leak_cases()
    tracked = tracked_objects(objects)
    refcounts = {name: sys.getrefcount(obj) for name, obj in tracked.items()}

    for _ in range(20):  # warm-up: numpy's caches, pybind11's internals, the pool
        for case in cases:
            run_case(*case)
    gc.collect()
    before = resident_bytes()
    calls = 0
    while calls < 20_000:
        for case in cases:
            run_case(*case)
        calls += len(cases)
    gc.collect()
    growth = resident_bytes() - before

    assert growth < 5 * 2 ** 20, f"RSS grew by {growth / 2 ** 20:.1f} MiB over {calls} calls"
    changed = {name: (refcounts[name], sys.getrefcount(obj))
               for name, obj in tracked.items() if sys.getrefcount(obj) != refcounts[name]}
    assert not changed, f"reference counts changed (before, after): {changed}"


# --- concurrent callers ----------------------------------------------------------

def test_concurrent_callers_get_their_own_results():
    n_threads, rounds = 8, 100
    # Every other thread's inputs are large enough for the pool.
    inputs = []
    for t in range(n_threads):
        n_x = 900 + 50 * t if t % 2 == 0 else 3 + t
        inputs.append((phases(40 + t, 10 + t), signal_stack(n_x, 10 + t), t % 2))
    alone = [(A_map(*args), gradA_map(*args)) for args in inputs]

    barrier = threading.Barrier(n_threads)
    failures = []

    def worker(t):
        try:
            barrier.wait()
            want_a, (want_g, want_v) = alone[t]
            for r in range(rounds):
                a = A_map(*inputs[t])
                g, v = gradA_map(*inputs[t])
                if not (same_bits(a, want_a) and same_bits(g, want_g) and same_bits(v, want_v)):
                    failures.append((t, r))
        except BaseException as e:  # reported by the main thread
            failures.append((t, repr(e)))

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(n_threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=HANG_GUARD)
    assert not any(th.is_alive() for th in threads), "a caller hung"
    assert not failures, f"(thread, round) with differing results: {failures[:10]}"


# --- thread controls --------------------------------------------------------------

_SUBPROCESS_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    from threadpoolctl import threadpool_limits
    sys.path.insert(0, sys.argv[1])
    import test_reliability as t
    from runtime import thread_count

    mode, k, data = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    with np.load(data) as f:
        phi, wx = list(f["phi"]), f["wx"]
    before = thread_count()
    if mode == "threadpoolctl":
        with threadpool_limits(limits=k, user_api="openmp"):
            results = t.all_results(phi, wx)
    else:
        results = t.all_results(phi, wx)
    new_threads = thread_count() - before
    np.savez(data + ".out.npz", *results)
    print(json.dumps(dict(module=t.Trelvane.__file__, new_threads=new_threads)))
""")


@pytest.mark.parametrize("mode", ["OMP_NUM_THREADS", "threadpoolctl"])
@pytest.mark.parametrize("k", [1, 2, 3, 8])
def test_thread_count_in_fresh_process(big_case, tmp_path, mode, k):
    phi, wx, serial = big_case
    data = str(tmp_path / "in.npz")
    np.savez(data, phi=np.array(phi), wx=wx)
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if mode == "OMP_NUM_THREADS":
        env["OMP_NUM_THREADS"] = str(k)
    report = run_script(_SUBPROCESS_SCRIPT, os.path.dirname(__file__), mode, str(k), data,
                        env=env, cwd=str(tmp_path))

    assert os.path.realpath(report["module"]) == os.path.realpath(Trelvane.__file__)
    # The pool is created by the first large call and keeps its workers: a team
    # of k threads is the caller plus k - 1 new ones.
    assert report["new_threads"] == k - 1
    with np.load(data + ".out.npz") as f:
        assert_same([f[f"arr_{i}"] for i in range(len(serial))], serial)


# --- results too large to allocate -------------------------------------------------

_MEMORY_SCRIPT = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import Trelvane

    n_x, n_phi, cap = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    if cap:
        # Belt and braces: even if the module started the work, it could not
        # take more than the machine has.
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    wx = np.zeros((n_x, 2, 2), dtype=np.complex128)
    phi = [0.0] * n_phi
    try:
        Trelvane.func_dorvel_gradA_map(phi, wx, 0)
        outcome = "returned"
    except MemoryError:
        outcome = "MemoryError"
    except Exception as e:
        outcome = type(e).__name__ + ": " + str(e)
    del wx, phi
    # Still usable afterwards, both functions, the pool included.
    x = np.linspace(-0.9, 0.9, 1500)
    w = np.zeros((1500, 2, 2), dtype=np.complex128)
    w[:, 0, 0] = w[:, 1, 1] = x
    w[:, 0, 1] = w[:, 1, 0] = 1j * np.sqrt(1 - x * x)
    p = list(np.linspace(-1.0, 1.0, 30))
    g, v = Trelvane.func_dorvel_gradA_map(p, w, 1)
    a = Trelvane.func_dorvel_A_map(p, w, 0)
    np.savez(sys.argv[4], w=w, p=np.array(p), g=g, v=v, a=a)
    print(json.dumps(dict(outcome=outcome)))
""")


def meminfo_bytes(*keys):
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, rest = line.split(":", 1)
            values[name] = int(rest.split()[0]) * 1024
    return sum(values.get(k, 0) for k in keys)


def test_gradient_too_large_raises_memoryerror(tmp_path):
    with open("/proc/sys/vm/overcommit_memory") as f:
        overcommit = f.read().strip()
    if overcommit == "1":
        pytest.skip("the kernel grants any allocation (vm.overcommit_memory = 1)")
    total = meminfo_bytes("MemTotal", "SwapTotal")
    n_x = 60_000
    n_phi = math.ceil(2 * total / 8 / n_x)  # derivatives alone: twice RAM + swap
    # AddressSanitizer reserves terabytes of shadow memory, so no address-space
    # cap there; its allocator must return null for numpy to raise MemoryError.
    cap = 0 if UNDER_SANITIZER else total
    env = dict(os.environ)
    if UNDER_SANITIZER:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    out = str(tmp_path / "after.npz")
    report = run_script(_MEMORY_SCRIPT, str(n_x), str(n_phi), str(cap), out, env=env,
                        cwd=str(tmp_path))
    assert report["outcome"] == "MemoryError"

    with np.load(out) as f:
        rows = [0, 1, 750, 1499]
        w, p = f["w"][rows], list(f["p"])
        want_g, want_v = ref_gradA_map(p, w, 1)
        assert same_bits(f["g"][rows], want_g) and same_bits(f["v"][rows], want_v)
        assert same_bits(f["a"][rows], ref_A_map(p, w, 0))
