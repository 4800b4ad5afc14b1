#!/usr/bin/env python3
"""Speed of Trelvane's two map functions against NumPy and JAX versions of the same computation.

    python bench/bench.py                 # full run (a few minutes)
    python bench/bench.py --quick         # small sizes, short timings
    python bench/bench.py --sizes 2000x100,4000x2000 --no-jax

Every implementation is first checked against the module (to 1e-10, values
and derivatives, both parities where cheap); any disagreement aborts the run.
Then each (size, function) is timed for: the module with its default thread
count, the module limited to one OpenMP thread (threadpoolctl), NumPy and JAX,
in three rounds over all cases whose runs are pooled (a slow spell of a shared
machine then falls on every implementation, not on one). Medians are reported, together with the module's GFLOP/s
(56 flops per point per phase step for values, 148 per point per phase for
derivatives) and the 1 -> all threads speed-up. Peak memory of one derivative
call is measured by peak_memory.py in a fresh process, and the derivatives
whose results exceed 32 MB are timed again by heap_reuse.py in a process whose
malloc keeps freed results for reuse (MALLOC_MMAP_THRESHOLD_), which shows how
much of a call is the kernel faulting in and zeroing a fresh result.

The table goes to stdout, to JSON (bench/results/latest.json) and, with
matplotlib, to a PNG of time per point against the number of phases.
"""
import argparse
import datetime
import functools
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peak_memory import make_inputs  # noqa: E402  (same inputs in both scripts)

import Trelvane  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

TOL = 1e-10
FULL_SIZES = [(64, 32), (2000, 100), (20000, 500), (4000, 2000)]
QUICK_SIZES = [(64, 32), (2000, 100)]
FULL_MEM = (20000, 2000)
QUICK_MEM = (4000, 500)
# Extra agreement cases: the smallest sequences and a few odd point counts.
EXTRA_CHECKS = [(1, 1), (7, 1), (9, 2), (33, 3), (64, 32), (257, 100)]
BOTH_PARITIES_UP_TO = 200_000
SPIN_SETTLE_S = 0.3  # longer than libomp's default 200 ms spin-wait after a parallel region  # n_x * n_phi up to which both parities are checked


# --------------------------------------------------------------------------
# NumPy: vectorised over the points, loop over the phases.
# --------------------------------------------------------------------------

def _tuned_inputs(vec_phi, W):
    """Counts, e^{i phi} and its conjugate, and W's entries as contiguous
    (n_x,) columns (strided views would slow every step)."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    e = np.exp(1j * phi)
    w = tuple(np.ascontiguousarray(W[:, r, c]) for r in (0, 1) for c in (0, 1))
    return W.shape[0], phi.shape[0], e, e.conj(), w


def numpy_tuned_A_map(vec_phi, W, parity):
    """Entry by entry with preallocated buffers: NumPy at its fastest."""
    n_x, n, e, ec, (w00, w01, w10, w11) = _tuned_inputs(vec_phi, W)
    # Row r = (r0, r1); r <- (r W) P_j with preallocated buffers.
    r0 = np.full(n_x, e[0])
    r1 = np.zeros(n_x, dtype=np.complex128)
    t0 = np.empty_like(r0)
    t1 = np.empty_like(r0)
    s = np.empty_like(r0)
    for j in range(1, n):
        np.multiply(r0, w00, out=t0)
        np.multiply(r1, w10, out=s)
        t0 += s
        np.multiply(r0, w01, out=t1)
        np.multiply(r1, w11, out=s)
        t1 += s
        np.multiply(t0, e[j], out=r0)
        np.multiply(t1, ec[j], out=r1)
    if parity == 0:
        return (e[n - 1] * (r1 * r1)).real + (ec[n - 1] * (r0 * r0)).real
    return (w00 * (r0 * r0 + r1 * r1)).real + (w01 * (r1 * (2.0 * r0))).real


def numpy_tuned_gradA_map(vec_phi, W, parity):
    """Entry by entry with preallocated buffers: NumPy at its fastest."""
    n_x, n, e, ec, (w00, w01, w10, w11) = _tuned_inputs(vec_phi, W)
    # Prefix products L = [[a, b], [c, d]] per point. Column 0 of every L_j is
    # kept as two (n_phi, n_x) planes (phase-major, so each step writes
    # contiguous rows): V0[j] = L_j(0,0), V1[j] = L_j(1,0).
    V0 = np.empty((n, n_x), dtype=np.complex128)
    V1 = np.empty((n, n_x), dtype=np.complex128)
    a = np.ones(n_x, dtype=np.complex128)
    b = np.zeros(n_x, dtype=np.complex128)
    c = np.zeros(n_x, dtype=np.complex128)
    d = np.ones(n_x, dtype=np.complex128)
    V0[0] = a
    V1[0] = c
    ae, bc, ce, dc, s = (np.empty(n_x, dtype=np.complex128) for _ in range(5))
    for k in range(n - 1):
        # L <- (L P_k) W: scale the columns of L, then multiply by W.
        np.multiply(a, e[k], out=ae)
        np.multiply(b, ec[k], out=bc)
        np.multiply(c, e[k], out=ce)
        np.multiply(d, ec[k], out=dc)
        np.multiply(ae, w00, out=a)
        np.multiply(bc, w10, out=s)
        a += s
        np.multiply(ae, w01, out=b)
        np.multiply(bc, w11, out=s)
        b += s
        np.multiply(ce, w00, out=c)
        np.multiply(dc, w10, out=s)
        c += s
        np.multiply(ce, w01, out=d)
        np.multiply(dc, w11, out=s)
        d += s
        V0[k + 1] = a
        V1[k + 1] = c
    # M = L_{n-1} P_{n-1}
    m00, m01, m10, m11 = a * e[n - 1], b * ec[n - 1], c * e[n - 1], d * ec[n - 1]
    if parity == 0:
        # U = M L^T
        u00, u01 = m00 * a + m01 * b, m00 * c + m01 * d
        u10, u11 = m10 * a + m11 * b, m10 * c + m11 * d
    else:
        # U = (M W) M^T
        n00, n01 = m00 * w00 + m01 * w10, m00 * w01 + m01 * w11
        n10, n11 = m10 * w00 + m11 * w10, m10 * w01 + m11 * w11
        u00, u01 = n00 * m00 + n01 * m01, n00 * m10 + n01 * m11
        u10, u11 = n10 * m00 + n11 * m01, n10 * m10 + n11 * m11
    # entry j = -2 Im(v^H U v), v = column 0 of L_j: all phases and points at
    # once, reusing the big buffers (the planes are not needed afterwards).
    y = u00 * V0
    y += u01 * V1
    q = np.conj(V0)
    q *= y
    np.multiply(u10, V0, out=y)
    y += u11 * V1
    np.conj(V1, out=V1)
    V1 *= y
    q += V1
    grad = np.ascontiguousarray(q.imag.T) * -2.0
    if parity == 0:
        grad[:, n - 1] *= 0.5
    return grad, u00.real.copy()


def numpy_A_map(vec_phi, W, parity):
    """The sweep as a user writes it: stacked 2x2 matmuls over the points."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    n_x, n = W.shape[0], phi.shape[0]
    e = np.exp(1j * phi)
    P = np.stack([e, e.conj()], axis=1)  # diagonals of P_j
    r = np.zeros((n_x, 1, 2), dtype=np.complex128)
    r[:, 0, 0] = e[0]
    for j in range(1, n):
        r = (r @ W) * P[j]
    r0, r1 = r[:, 0, 0], r[:, 0, 1]
    if parity == 0:
        return (P[n - 1, 0] * r1 * r1).real + (P[n - 1, 1] * r0 * r0).real
    return (W[:, 0, 0] * (r0 * r0 + r1 * r1)).real + (W[:, 0, 1] * r1 * 2.0 * r0).real


def numpy_gradA_map(vec_phi, W, parity):
    """Derivatives as a user writes them: stacked matmuls and an einsum."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    n_x, n = W.shape[0], phi.shape[0]
    e = np.exp(1j * phi)
    P = np.stack([e, e.conj()], axis=1)
    L = np.zeros((n_x, 2, 2), dtype=np.complex128)
    L[:, 0, 0] = 1.0
    L[:, 1, 1] = 1.0
    V = np.empty((n_x, n, 2), dtype=np.complex128)  # column 0 of every L_j
    V[:, 0, :] = L[:, :, 0]
    for k in range(n - 1):
        L = (L * P[k]) @ W
        V[:, k + 1, :] = L[:, :, 0]
    M = L * P[n - 1]
    Mt = M.transpose(0, 2, 1)
    U = M @ L.transpose(0, 2, 1) if parity == 0 else (M @ W) @ Mt
    grad = -2.0 * np.einsum("xja,xab,xjb->xj", V.conj(), U, V, optimize=True).imag
    if parity == 0:
        grad[:, n - 1] *= 0.5
    return grad, U[:, 0, 0].real.copy()


# --------------------------------------------------------------------------
# JAX: one point written plainly, lax.scan over the phases, vmap over points,
# derivatives by reverse-mode autodiff with respect to the reduced phases.
# --------------------------------------------------------------------------

def _jax_setup():
    try:
        import jax
    except ImportError:
        return None
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    from jax import lax

    def value_point(phi, W, parity):
        e = jnp.exp(1j * phi)
        w00, w01, w10, w11 = W[0, 0], W[0, 1], W[1, 0], W[1, 1]

        def step(r, ej):
            r0, r1 = r
            return (ej * (r0 * w00 + r1 * w10), jnp.conj(ej) * (r0 * w01 + r1 * w11)), None

        (r0, r1), _ = lax.scan(step, (e[0], jnp.zeros((), e.dtype)), e[1:])
        if parity == 0:
            return jnp.real(e[-1] * r1 * r1) + jnp.real(jnp.conj(e[-1]) * r0 * r0)
        return jnp.real(w00 * (r0 * r0 + r1 * r1)) + jnp.real(w01 * r1 * 2.0 * r0)

    @functools.lru_cache(maxsize=None)
    def values_fn(parity):
        f = functools.partial(value_point, parity=parity)
        return jax.jit(jax.vmap(f, in_axes=(None, 0)))

    @functools.lru_cache(maxsize=None)
    def grad_fn(parity):
        f = functools.partial(value_point, parity=parity)
        return jax.jit(jax.vmap(jax.value_and_grad(f), in_axes=(None, 0)))

    def A_map(phi, W, parity):
        return values_fn(parity)(phi, W)

    def gradA_map(phi, W, parity):
        vals, grad = grad_fn(parity)(phi, W)
        return grad, vals

    def to_device(phi, W):
        return jax.device_put(jnp.asarray(phi)), jax.device_put(jnp.asarray(W))

    return {
        "jax": jax,
        "A_map": A_map,
        "gradA_map": gradA_map,
        "to_device": to_device,
        "block": jax.block_until_ready,
    }


# --------------------------------------------------------------------------
# Timing
# --------------------------------------------------------------------------

def timed_runs(fn, min_time, min_runs, max_runs, max_total, block=None):
    """Repeats fn() until min_time and min_runs are reached (or the caps)."""
    times, cpu = [], []
    total = 0.0
    while True:
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = fn()
        if block is not None:
            block(out)
        dt = time.perf_counter() - t0
        cpu.append(time.process_time() - c0)
        del out
        times.append(dt)
        total += dt
        if len(times) >= max_runs:
            break
        if total >= min_time and len(times) >= min_runs:
            break
        # Slow cases (NumPy/JAX at the big sizes): stop early past the budget.
        if total >= max_total and len(times) >= 1:
            break
    med = statistics.median(times)
    return {
        "median_s": med,
        "min_s": min(times),
        "max_s": max(times),
        "runs": len(times),
        # CPU seconds per wall second: how many cores the run kept busy.
        "cores_busy": sum(cpu) / sum(times) if sum(times) > 0 else None,
        "all_s": times,
        "cpu_s": cpu,
    }


def merge_runs(parts):
    """One timed_runs result from several rounds' samples."""
    times = [x for p in parts for x in p["all_s"]]
    cpu = [x for p in parts for x in p["cpu_s"]]
    return {
        "median_s": statistics.median(times),
        "min_s": min(times),
        "max_s": max(times),
        "runs": len(times),
        "cores_busy": sum(cpu) / sum(times) if sum(times) > 0 else None,
        "round_medians_s": [p["median_s"] for p in parts],
        "all_s": times,
        "cpu_s": cpu,
    }


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------

def parse_sizes(text):
    out = []
    for part in text.split(","):
        part = part.strip().lower()
        if not part:
            continue
        nx, nphi = part.split("x")
        out.append((int(nx), int(nphi)))
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def module_omp_info():
    """threadpoolctl's entry for the OpenMP runtime the module loaded."""
    mod_dir = os.path.dirname(os.path.abspath(Trelvane.__file__))
    omp = [i for i in threadpool_info() if i.get("user_api") == "openmp"]
    for i in omp:
        if os.path.abspath(i.get("filepath", "")).startswith(mod_dir):
            return i
    return omp[0] if omp else None


def max_abs_diff(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return float("inf")
    if not (np.isfinite(a).all() and np.isfinite(b).all()):
        return float("inf")
    return float(np.max(np.abs(a - b))) if a.size else 0.0


def fmt_time(s):
    if s is None:
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.1f}us"
    if s < 1.0:
        return f"{s * 1e3:.2f}ms"
    return f"{s:.2f}s"


def fmt_ratio(r):
    if r is None:
        return "-"
    return f"{r:.0f}x" if r >= 100 else f"{r:.1f}x"


class Disagreement(Exception):
    pass


# --------------------------------------------------------------------------
# Agreement checks
# --------------------------------------------------------------------------

def module_call(func, phi, W, parity, threads=None):
    f = Trelvane.func_dorvel_A_map if func == "values" else Trelvane.func_dorvel_gradA_map
    if threads is None:
        return f(phi, W, parity)
    with threadpool_limits(limits=threads, user_api="openmp"):
        return f(phi, W, parity)


def impl_calls(jx, tuned=True):
    """name -> (values fn, derivatives fn, input preparation, sync)."""
    calls = {"numpy": (numpy_A_map, numpy_gradA_map, lambda p, W: (p, W), None)}
    if tuned:
        calls["numpy_tuned"] = (numpy_tuned_A_map, numpy_tuned_gradA_map, lambda p, W: (p, W), None)
    if jx is not None:
        calls["jax"] = (jx["A_map"], jx["gradA_map"], jx["to_device"], jx["block"])
    return calls


def check_case(n_x, n_phi, parity, calls, seed, log):
    phi, W = make_inputs(n_x, n_phi, seed)
    ref_v = module_call("values", phi, W, parity)
    ref_g, ref_gv = module_call("derivatives", phi, W, parity)
    one_v = module_call("values", phi, W, parity, threads=1)
    one_g, one_gv = module_call("derivatives", phi, W, parity, threads=1)
    rows = []

    def record(impl, func, diff):
        rows.append({"n_x": n_x, "n_phi": n_phi, "parity": parity, "impl": impl,
                     "func": func, "max_abs_diff": diff})
        if not diff <= TOL:
            raise Disagreement(f"{impl} {func} at {n_x}x{n_phi} parity {parity}: "
                               f"max |difference| from the module = {diff:.3e} > {TOL:g}")

    record("module_1t", "values", max_abs_diff(one_v, ref_v))
    record("module_1t", "derivatives", max_abs_diff(one_g, ref_g))
    record("module_1t", "derivative-call values", max_abs_diff(one_gv, ref_gv))
    # The two functions compute the value along different routes.
    record("module", "derivative-call values vs values", max_abs_diff(ref_gv, ref_v))
    for name, (fa, fg, prep, _sync) in calls.items():
        p, w = prep(phi, W)
        record(name, "values", max_abs_diff(np.asarray(fa(p, w, parity)), ref_v))
        g, gv = fg(p, w, parity)
        record(name, "derivatives", max_abs_diff(np.asarray(g), ref_g))
        record(name, "derivative-call values", max_abs_diff(np.asarray(gv), ref_gv))
    worst = max(r["max_abs_diff"] for r in rows)
    log(f"  ok {n_x}x{n_phi} parity {parity}: worst |diff| {worst:.1e}")
    return rows


# --------------------------------------------------------------------------
# Main
# --------------------------------------------------------------------------

def collect_meta(jx):
    omp = module_omp_info()
    meta = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu_model": cpu_model(),
        "cpu_count": os.cpu_count(),
        "affinity_cpus": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "load_average_start": os.getloadavg() if hasattr(os, "getloadavg") else None,
        "python": platform.python_version(),
        "platform": platform.platform(),
        "numpy": np.__version__,
        "module_file": Trelvane.__file__,
        "module_openmp": omp,
        "module_threads": omp["num_threads"] if omp else None,
        "threadpools": threadpool_info(),
        "env": {k: os.environ.get(k) for k in
                ("OMP_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                 "OPENBLAS_NUM_THREADS", "XLA_FLAGS")},
    }
    if jx is not None:
        jax = jx["jax"]
        meta["jax"] = jax.__version__
        try:
            import jaxlib
            meta["jaxlib"] = jaxlib.__version__
        except (ImportError, AttributeError):
            meta["jaxlib"] = None
        meta["jax_devices"] = [str(d) for d in jax.devices()]
    else:
        meta["jax"] = None
    return meta


def run_json_script(script, args, log, env=None):
    """Runs one of the benchmark's scripts in a fresh process; its last JSON line."""
    cmd = [sys.executable, os.path.join(HERE, script), *args]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=1800,
                           env=None if env is None else {**os.environ, **env})
    except subprocess.TimeoutExpired:
        log(f"  {script} timed out")
        return {"error": "timeout"}
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    if p.returncode != 0 or not lines:
        log(f"  {script} failed (exit {p.returncode}): {p.stderr.strip()[-500:]}")
        return {"error": f"exit {p.returncode}", "stderr": p.stderr[-2000:]}
    return json.loads(lines[-1])


def run_memory(n_x, n_phi, parity, threads, log):
    args = ["--nx", str(n_x), "--nphi", str(n_phi), "--parity", str(parity)]
    if threads is not None:
        args += ["--threads", str(threads)]
    out = run_json_script("peak_memory.py", args, log)
    if "error" in out:
        out["threads"] = threads
    return out


# Above this size glibc maps every result fresh (its mmap threshold tops out at 32 MB).
HEAP_REUSE_MIN_BYTES = 32 * 1024 * 1024
HEAP_REUSE_ENV = {"MALLOC_MMAP_THRESHOLD_": "4294967296", "MALLOC_TRIM_THRESHOLD_": "4294967296"}


def run_heap_reuse(sizes, parity, min_time, log):
    """Derivative timings in a process whose malloc keeps large freed blocks."""
    args = ["--parity", str(parity), "--min-time", str(min_time),
            "--sizes", ",".join(f"{nx}x{nphi}" for nx, nphi in sizes)]
    return run_json_script("heap_reuse.py", args, log, env=HEAP_REUSE_ENV)


def evaluate_goals(results, sizes, memory):
    """The module's performance goals, each with the measured number."""
    by = {(r["n_x"], r["n_phi"], r["func"]): r for r in results}
    goals = []

    def add(text, value, target, kind=">="):
        if value is None:
            goals.append({"goal": text, "value": None, "target": target, "met": None})
            return
        met = value >= target if kind == ">=" else value <= target
        goals.append({"goal": text, "value": value, "target": target, "met": met})

    r = by.get((20000, 500, "values"))
    if r:
        add("values 20000x500: NumPy / module(1 thread)", r["ratio"]["numpy_vs_1t"], 60)
        add("values 20000x500: NumPy / module(all threads)", r["ratio"]["numpy_vs_all"], 300)
    r = by.get((4000, 2000, "derivatives"))
    if r:
        add("derivatives 4000x2000: NumPy / module(1 thread)", r["ratio"]["numpy_vs_1t"], 60)
        add("derivatives 4000x2000: NumPy / module(all threads)", r["ratio"]["numpy_vs_all"], 300)
    for res in results:
        if res["ratio"]["jax_vs_all"] is not None:
            add(f"{res['func']} {res['n_x']}x{res['n_phi']}: JAX / module(all threads)",
                res["ratio"]["jax_vs_all"], 1.0)
    big = sorted(sizes, key=lambda s: s[0] * s[1])[-2:] if len(sizes) >= 2 else sizes
    if set(big) <= set(FULL_SIZES) and len(sizes) >= 4:
        for nx, nphi in big:
            for func in ("values", "derivatives"):
                r = by.get((nx, nphi, func))
                if r:
                    add(f"{func} {nx}x{nphi}: speed-up 1 -> all threads", r["speedup"], 6)
    for func in ("values", "derivatives"):
        r = by.get((64, 32, func))
        if r:
            add(f"{func} 64x32: NumPy / module(all threads)", r["ratio"]["numpy_vs_all"], 10)
    for m in memory:
        if "ratio" in m and (m["n_x"], m["n_phi"]) == FULL_MEM:
            add(f"gradA {m['n_x']}x{m['n_phi']} peak memory / results "
                f"({m['threads']} thread{'s' if m['threads'] != 1 else ''})",
                m["ratio"], 1.15, "<=")
    return goals


def print_heap_reuse(heap, results, out):
    if not heap:
        return
    if "sizes" not in heap:
        print(f"derivatives with freed results reused: failed ({heap.get('error')})", file=out)
        return
    env = " ".join(f"{k}={v}" for k, v in heap["env"].items())
    print(f"derivatives in a process started with {env} (freed results' pages reused instead of "
          f"faulted in afresh), against the table above:", file=out)
    by = {(r["n_x"], r["n_phi"]): r for r in results if r["func"] == "derivatives"}
    for h in heap["sizes"]:
        r = by.get((h["n_x"], h["n_phi"]))
        was = (f" (table: {fmt_time(r['times']['module_1t']['median_s'])} / "
               f"{fmt_time(r['times']['module']['median_s'])})") if r else ""
        print(f"  {h['n_x']}x{h['n_phi']}  1T {fmt_time(h['module_1t']['median_s'])}  "
              f"all {fmt_time(h['module']['median_s'])}{was}  1T->all {h['speedup']:.2f}x", file=out)


def print_table(results, overhead, memory, meta, out):
    hdr = ("size", "function", "module", "mod 1T", "NumPy", "JAX",
           "NP/1T", "NP/all", "JAX/1T", "JAX/all", "GF/s all", "GF/s 1T", "1T->all")
    w = (11, 11, 9, 9, 9, 9, 7, 7, 7, 7, 8, 8, 7)
    line = "  ".join(h.rjust(k) if i > 1 else h.ljust(k) for i, (h, k) in enumerate(zip(hdr, w)))
    print(line, file=out)
    print("-" * len(line), file=out)
    for r in results:
        t = r["times"]
        cells = (
            f"{r['n_x']}x{r['n_phi']}", r["func"],
            fmt_time(t["module"]["median_s"]), fmt_time(t["module_1t"]["median_s"]),
            fmt_time(t["numpy"]["median_s"] if t.get("numpy") else None),
            fmt_time(t["jax"]["median_s"] if t.get("jax") else None),
            fmt_ratio(r["ratio"]["numpy_vs_1t"]), fmt_ratio(r["ratio"]["numpy_vs_all"]),
            fmt_ratio(r["ratio"]["jax_vs_1t"]), fmt_ratio(r["ratio"]["jax_vs_all"]),
            f"{r['gflops']['module']:.2f}", f"{r['gflops']['module_1t']:.2f}",
            f"{r['speedup']:.2f}x",
        )
        print("  ".join(c.rjust(k) if i > 1 else c.ljust(k)
                        for i, (c, k) in enumerate(zip(cells, w))), file=out)
    print(file=out)
    print("runs per median (module / mod 1T / NumPy / JAX) and cores kept busy:", file=out)
    for r in results:
        t = r["times"]
        runs = " / ".join(str(t[k]["runs"]) if t.get(k) else "-"
                          for k in ("module", "module_1t", "numpy", "jax"))
        busy = " / ".join(f"{t[k]['cores_busy']:.1f}" if t.get(k) and t[k]["cores_busy"] is not None
                          else "-" for k in ("module", "module_1t", "numpy", "jax"))
        print(f"  {r['n_x']}x{r['n_phi']} {r['func']:<11}  runs {runs:<20}  cores {busy}", file=out)
    if any(r["times"].get("numpy_tuned") for r in results):
        print("NumPy hand-tuned entry by entry with preallocated buffers (NPt):", file=out)
        for r in results:
            if r["times"].get("numpy_tuned"):
                print(f"  {r['n_x']}x{r['n_phi']} {r['func']:<11}  "
                      f"{fmt_time(r['times']['numpy_tuned']['median_s'])}  "
                      f"NPt/1T {fmt_ratio(r['ratio']['numpy_tuned_vs_1t'])}  "
                      f"NPt/all {fmt_ratio(r['ratio']['numpy_tuned_vs_all'])}", file=out)
    if overhead:
        print("module values with 1 phase (input handling and call cost), all threads:", file=out)
        for o in overhead:
            a, l = o["array_input"]["median_s"], o["list_input"]["median_s"]
            print(f"  {o['n_x']:>6} points: (n_x,2,2) array {fmt_time(a)} ({a / o['n_x'] * 1e9:.0f} ns/point), "
                  f"list of 2x2 arrays {fmt_time(l)} ({l / o['n_x'] * 1e9:.0f} ns/point)", file=out)
    for m in memory:
        if "ratio" in m:
            mib = 1024.0 * 1024.0
            print(f"peak memory gradA {m['n_x']}x{m['n_phi']}, {m['threads']} thread(s): "
                  f"+{m['peak_increase_bytes'] / mib:.1f} MiB for {m['result_bytes'] / mib:.1f} MiB "
                  f"of results -> ratio {m['ratio']:.3f} (goal <= {m['goal_ratio']})", file=out)
        else:
            print(f"peak memory: failed ({m.get('error')})", file=out)


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=False)
    series = (("module", "module (all threads)", "o-"), ("module_1t", "module (1 thread)", "s--"),
              ("numpy", "NumPy", "^-"), ("jax", "JAX", "v-"))
    for ax, func in zip(axes, ("values", "derivatives")):
        rows = sorted((r for r in results if r["func"] == func), key=lambda r: r["n_phi"])
        for key, label, style in series:
            pts = [(r["n_phi"], r["times"][key]["median_s"] / r["n_x"])
                   for r in rows if r["times"].get(key)]
            if pts:
                ax.plot(*zip(*pts), style, label=label)
        for r in rows:
            ax.annotate(f"{r['n_x']}x{r['n_phi']}",
                        (r["n_phi"], r["times"]["module"]["median_s"] / r["n_x"]),
                        textcoords="offset points", xytext=(4, -12), fontsize=7)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("phases n_phi")
        ax.set_ylabel("median time per point [s]")
        ax.set_title(f"{'func_dorvel_A_map' if func == 'values' else 'func_dorvel_gradA_map'}")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("Trelvane vs NumPy vs JAX (labels: points x phases)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes and short timings")
    ap.add_argument("--sizes", default=None,
                    help="comma-separated POINTSxPHASES, e.g. 64x32,2000x100")
    ap.add_argument("--repeat", type=int, default=None,
                    help="minimum timed runs per measurement (default 3; 2 with --quick)")
    ap.add_argument("--min-time", type=float, default=None,
                    help="seconds of timed runs per measurement (default 0.75; 0.2 with --quick)")
    ap.add_argument("--rounds", type=int, default=None,
                    help="time every case this many times, in turn, and pool the runs, so that a "
                         "slow spell of the machine does not fall on one implementation alone "
                         "(default 3; 1 with --quick)")
    ap.add_argument("--max-total", type=float, default=8.0,
                    help="stop repeating a slow measurement after this many seconds")
    ap.add_argument("--parity", type=int, default=0, choices=(0, 1),
                    help="parity of the timed calls (both are checked)")
    ap.add_argument("--mem-size", default=None,
                    help="POINTSxPHASES for peak_memory.py (default 20000x2000; 4000x500 with --quick)")
    ap.add_argument("--no-mem", action="store_true", help="skip the peak memory measurement")
    ap.add_argument("--no-heap-reuse", action="store_true",
                    help="skip the derivative timings with freed results kept by malloc")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"),
                    help="JSON output path ('' for none)")
    ap.add_argument("--png", default=os.path.join(HERE, "results", "latest.png"),
                    help="PNG output path ('' for none)")
    ap.add_argument("--no-jax", action="store_true", help="leave JAX out")
    ap.add_argument("--no-tuned", action="store_true",
                    help="leave out the hand-tuned entry-by-entry NumPy version")
    ap.add_argument("--seed", type=int, default=20240611)
    args = ap.parse_args(argv)

    sizes = parse_sizes(args.sizes) if args.sizes else (QUICK_SIZES if args.quick else FULL_SIZES)
    mem_size = (parse_sizes(args.mem_size)[0] if args.mem_size
                else (QUICK_MEM if args.quick else FULL_MEM))
    min_runs = args.repeat if args.repeat is not None else (2 if args.quick else 3)
    min_time = args.min_time if args.min_time is not None else (0.2 if args.quick else 0.75)
    max_runs = max(min_runs, 2000)

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    jx = None
    jax_note = None
    if args.no_jax:
        jax_note = "JAX left out (--no-jax)"
    else:
        jx = _jax_setup()
        if jx is None:
            jax_note = "JAX not installed: skipped"
    if jax_note:
        log(jax_note)

    meta = collect_meta(jx)
    log(f"CPU: {meta['cpu_model']}, {meta['cpu_count']} cores; module OpenMP: "
        f"{(meta['module_openmp'] or {}).get('prefix')} with {meta['module_threads']} threads; "
        f"numpy {meta['numpy']}, jax {meta.get('jax')}; load average {meta['load_average_start']}")

    calls = impl_calls(jx, not args.no_tuned)

    # 1. Agreement, before any timing.
    log("checking agreement with the module (tolerance %g) ..." % TOL)
    checks = []
    try:
        cases = []
        for nx, nphi in EXTRA_CHECKS + sizes:
            for parity in (0, 1):
                if parity == args.parity or nx * nphi <= BOTH_PARITIES_UP_TO:
                    if (nx, nphi, parity) not in cases:
                        cases.append((nx, nphi, parity))
        for nx, nphi, parity in cases:
            checks += check_case(nx, nphi, parity, calls, args.seed, log)
    except Disagreement as exc:
        print("\n" + "!" * 72, file=sys.stderr)
        print(f"ABORTED: implementations disagree.\n{exc}", file=sys.stderr)
        print("!" * 72, file=sys.stderr)
        return 2

    # 2. Timing, in rounds: every case is timed once per round and the runs of
    # all rounds are pooled, so that a slow spell of this (possibly shared)
    # machine falls on all implementations alike. Each round gets its share
    # of the time and run budgets.
    rounds = max(1, args.rounds if args.rounds is not None else (1 if args.quick else 3))
    r_time = min_time / rounds
    r_runs = max(1, -(-min_runs // rounds))
    r_total = args.max_total / rounds
    time.sleep(SPIN_SETTLE_S)
    samples = {}   # (nx, nphi, func) -> {implementation: [one timed_runs per round]}
    inputs_cost = {}  # nx -> {"array_input": [...], "list_input": [...]}
    for rnd in range(rounds):
        for nx, nphi in sizes:
            phi, W = make_inputs(nx, nphi, args.seed)
            prepared = {name: c[2](phi, W) for name, c in calls.items()}
            for func in ("values", "derivatives"):
                log(f"timing {func} {nx}x{nphi} (round {rnd + 1} of {rounds}) ...")
                t = samples.setdefault((nx, nphi, func), {})
                fmod = Trelvane.func_dorvel_A_map if func == "values" else Trelvane.func_dorvel_gradA_map
                for name, (fa, fg, _prep, sync) in calls.items():
                    f = fa if func == "values" else fg
                    p, w = prepared[name]
                    out = f(p, w, args.parity)  # warm-up; JAX compiled during the checks or here
                    if sync is not None:
                        sync(out)
                    del out
                    t.setdefault(name, []).append(
                        timed_runs(lambda: f(p, w, args.parity), r_time, r_runs, max_runs, r_total,
                                   block=sync))
                # The module last, one thread first: after a parallel call libomp's
                # idle workers spin for a while (KMP_BLOCKTIME), which would take
                # cores from whatever runs next and blur its CPU accounting.
                with threadpool_limits(limits=1, user_api="openmp"):
                    fmod(phi, W, args.parity)  # warm-up (page faults)
                    t.setdefault("module_1t", []).append(
                        timed_runs(lambda: fmod(phi, W, args.parity), r_time, r_runs, max_runs, r_total))
                fmod(phi, W, args.parity)  # warm-up (thread pool start)
                t.setdefault("module", []).append(
                    timed_runs(lambda: fmod(phi, W, args.parity), r_time, r_runs, max_runs, r_total))
                time.sleep(SPIN_SETTLE_S)
            # Cost of a call that does almost no arithmetic: one phase, same points.
            # Shows the per-point price of taking the signal matrices in.
            phi1 = phi[:1]
            W_list = list(W)
            c = inputs_cost.setdefault(nx, {})
            c.setdefault("array_input", []).append(
                timed_runs(lambda: Trelvane.func_dorvel_A_map(phi1, W, args.parity),
                           r_time / 2, r_runs, max_runs, r_total))
            c.setdefault("list_input", []).append(
                timed_runs(lambda: Trelvane.func_dorvel_A_map(phi1, W_list, args.parity),
                           r_time / 2, r_runs, max_runs, r_total))
            del prepared, W_list

    results = []
    for nx, nphi in sizes:
        for func in ("values", "derivatives"):
            t = {name: merge_runs(parts) for name, parts in samples[(nx, nphi, func)].items()}
            for name in ("numpy", "jax", "numpy_tuned"):
                t.setdefault(name, None)
            flops = 56.0 * nx * (nphi - 1) if func == "values" else 148.0 * nx * nphi
            m_all, m_one = t["module"]["median_s"], t["module_1t"]["median_s"]

            def ratio(name, base):
                return t[name]["median_s"] / base if t.get(name) else None

            results.append({
                "n_x": nx, "n_phi": nphi, "func": func, "parity": args.parity,
                "flops": flops,
                "times": t,
                "ratio": {
                    "numpy_vs_1t": ratio("numpy", m_one), "numpy_vs_all": ratio("numpy", m_all),
                    "jax_vs_1t": ratio("jax", m_one), "jax_vs_all": ratio("jax", m_all),
                    "numpy_tuned_vs_1t": ratio("numpy_tuned", m_one),
                    "numpy_tuned_vs_all": ratio("numpy_tuned", m_all),
                },
                "gflops": {"module": flops / m_all / 1e9, "module_1t": flops / m_one / 1e9},
                "speedup": m_one / m_all,
            })
    overhead = [{"n_x": nx, **{k: merge_runs(v) for k, v in c.items()}}
                for nx, c in inputs_cost.items()]

    # 3. Peak memory in fresh processes, all threads and one.
    memory = []
    if not args.no_mem:
        for threads in (None, 1):
            log(f"peak memory gradA {mem_size[0]}x{mem_size[1]}"
                f"{'' if threads is None else ', 1 thread'} ...")
            memory.append(run_memory(mem_size[0], mem_size[1], args.parity, threads, log))

    # 4. The largest derivative results again, with the C library reusing freed pages.
    heap = None
    big = [(nx, nphi) for nx, nphi in sizes if nx * nphi * 8 > HEAP_REUSE_MIN_BYTES]
    if big and not args.no_heap_reuse:
        log("derivatives with freed results reused ...")
        heap = run_heap_reuse(big, args.parity, min_time, log)

    meta["load_average_end"] = os.getloadavg() if hasattr(os, "getloadavg") else None
    goals = evaluate_goals(results, sizes, memory)

    # 5. Report.
    out = sys.stdout
    print(file=out)
    print(f"Trelvane benchmark  {meta['date']}", file=out)
    print(f"CPU {meta['cpu_model']} ({meta['cpu_count']} cores); module OpenMP "
          f"{(meta['module_openmp'] or {}).get('prefix')} "
          f"({(meta['module_openmp'] or {}).get('filepath')}), {meta['module_threads']} threads; "
          f"Python {meta['python']}, numpy {meta['numpy']}, jax {meta.get('jax') or '-'}", file=out)
    print(f"load average at start {tuple(round(x, 2) for x in meta['load_average_start'] or ())}, "
          f"at end {tuple(round(x, 2) for x in meta['load_average_end'] or ())}"
          f"{'  (other work was running: timings are noisy)' if max(meta['load_average_start'] or (0,)) > 1.0 else ''}",
          file=out)
    if jax_note:
        print(jax_note, file=out)
    print(f"timed parity {args.parity} in {rounds} round(s), runs pooled; median times; NP = NumPy as a user writes it (stacked matmuls); ratios are NumPy or JAX time over "
          f"the module's (1T = 1 OpenMP thread, all = {meta['module_threads']}); "
          f"GF/s counts 56*n_x*(n_phi-1) flops for values, 148*n_x*n_phi for derivatives", file=out)
    worst = max((c["max_abs_diff"] for c in checks), default=0.0)
    print(f"agreement: {len(checks)} comparisons, worst max |diff| {worst:.2e} (tolerance {TOL:g})",
          file=out)
    print(file=out)
    print_table(results, overhead, memory, meta, out)
    print_heap_reuse(heap, results, out)
    if goals:
        print(file=out)
        print("goals:", file=out)
        for g in goals:
            mark = "-" if g["met"] is None else ("met" if g["met"] else "MISSED")
            val = "-" if g["value"] is None else f"{g['value']:.2f}"
            op = "<=" if "memory" in g["goal"] else ">="
            print(f"  {mark:<6} {g['goal']}: {val} (goal {op} {g['target']})", file=out)

    doc = {"meta": meta, "options": vars(args), "rounds": rounds, "sizes": sizes, "checks": checks,
           "results": results, "call_overhead": overhead, "memory": memory, "heap_reuse": heap,
           "goals": goals, "jax_note": jax_note}
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(doc, f, indent=1, default=str)
        print(f"\nJSON: {args.json}", file=out)
    if args.png:
        if plot(results, args.png):
            print(f"PNG: {args.png}", file=out)
        else:
            print("PNG: matplotlib not installed, skipped", file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
