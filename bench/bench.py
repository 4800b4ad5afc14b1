#!/usr/bin/env python3
"""Speed of Trelvane's two map functions against the strongest alternatives a
user would write: NumPy entry by entry with preallocated buffers, JAX, the
same per-point algorithm compiled with Numba, and NumPy with stacked matmuls.

    python bench/bench.py                 # full run
    python bench/bench.py --quick         # small sizes, short timings
    python bench/bench.py --sizes 2000x100,4000x2000 --no-jax

Every implementation is first checked against the module (to 1e-10, values
and derivatives, both parities where cheap; bit-identical results are
counted); any disagreement aborts the run. Then each (size, function) is
timed for the module on all OpenMP threads and on one, and for every peer:
JAX and Numba on all threads and on one (JAX's single-thread runs in a
process pinned to one core, jax_one_core.py). The cases are timed in rounds
whose runs are pooled, so that a slow spell of a shared machine falls on
every implementation alike. In the same run, ceiling.cpp measures the rate
at which the cores carry out separate multiplications and additions at the
width of the module's instruction-set path, peak_memory.py the peak memory
of one derivative call in a fresh process, and heap_reuse.py the large
derivative calls again with malloc keeping freed results.

GF/s counts every real multiplication and addition (or subtraction) of the
per-phase loops as the module carries them out, products with the +0 entries
of the phase matrices included: 52 per point per phase step for the values
(28 multiplications, 24 additions), 104 per point per step plus 36 per point
per phase for the derivatives. The few dozen done once per point are left out.

The report goes to stdout as markdown tables, to JSON
(bench/results/latest.json) and, with matplotlib, to a PNG of time per point
against the number of phases.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peak_memory import make_inputs  # noqa: E402  (same inputs in both scripts)

import Trelvane  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

from peers import PEERS, in_context, jax_peer, numba_peer, peer_calls  # noqa: E402
from script_args import format_sizes, parse_sizes  # noqa: E402
from timing import SPIN_SETTLE_S, merge_runs, timed_runs  # noqa: E402

TOL = 1e-10
FULL_SIZES = [(64, 32), (2000, 100), (20000, 500), (4000, 2000)]
QUICK_SIZES = [(64, 32), (2000, 100)]
FULL_MEM = (20000, 2000)
QUICK_MEM = (4000, 500)
# Extra agreement cases: the smallest sequences and a few odd point counts.
EXTRA_CHECKS = [(1, 1), (7, 1), (9, 2), (33, 3), (64, 32), (257, 100)]
BOTH_PARITIES_UP_TO = 200_000  # n_x * n_phi up to which both parities are checked


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------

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


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint64), b.view(np.uint64)))


def fmt_time(s):
    if s is None:
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1.0:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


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


def check_case(n_x, n_phi, parity, calls, seed, log):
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


# --------------------------------------------------------------------------
# Main
# --------------------------------------------------------------------------

def collect_meta(jx, nb):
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
    meta["numba"] = nb["numba"].__version__ if nb is not None else None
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
    args = ["--parity", str(parity), "--min-time", str(min_time), "--sizes", format_sizes(sizes)]
    return run_json_script("heap_reuse.py", args, log, env=HEAP_REUSE_ENV)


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


def strongest(t, keys):
    """(key, time) of the fastest of the peers `keys` measured in times t."""
    got = [(t[k]["median_s"], k) for k in keys if t.get(k)]
    if not got:
        return None, None
    best, key = min(got)
    return key, best


def md_row(cells):
    return "| " + " | ".join(cells) + " |"


def md_table(header, rows, out):
    print(md_row(header), file=out)
    print(md_row(["---"] * len(header)), file=out)
    for r in rows:
        print(md_row(r), file=out)


def print_table(results, meta, out):
    n = meta["module_threads"]
    time_cols = [("module_1t", "module 1 thread"), ("module", f"module {n} threads")]
    time_cols += [(k, label.replace("all threads", f"{n} threads")) for k, (label, _) in PEERS.items()
                  if any(r["times"].get(k) for r in results)]
    size = lambda r: f"{r['n_x']}×{r['n_phi']}"  # noqa: E731
    print("Median time per call:", file=out)
    print(file=out)
    md_table(["points × phases", "function"] + [c[1] for c in time_cols],
             [[size(r), r["func"]] + [fmt_time(r["times"][k]["median_s"]) if r["times"].get(k) else "-"
                                      for k, _ in time_cols] for r in results], out)
    print(file=out)
    print("The module against the strongest alternative (its time over the module's):", file=out)
    print(file=out)
    one_thread = [k for k, (_, one) in PEERS.items() if one]
    rows = []
    for r in results:
        t = r["times"]
        k1, b1 = strongest(t, one_thread)
        ka, ba = strongest(t, list(PEERS))
        rows.append([size(r), r["func"],
                     PEERS[k1][0] if k1 else "-",
                     fmt_ratio(b1 / t["module_1t"]["median_s"]) if k1 else "-",
                     PEERS[ka][0].replace("all threads", f"{n} threads") if ka else "-",
                     fmt_ratio(ba / t["module"]["median_s"]) if ka else "-",
                     f"{r['gflops']['module_1t']:.1f}", f"{r['gflops']['module']:.1f}",
                     f"{r['speedup']:.2f}x"])
    md_table(["points × phases", "function", "strongest on 1 thread", "its time / module 1 thread",
              f"strongest on up to {n} threads", f"its time / module {n} threads",
              "GF/s 1 thread", f"GF/s {n} threads", f"speed-up 1→{n}"], rows, out)
    print(file=out)
    print("Timed runs per median, and CPU seconds per wall second (cores kept busy):", file=out)
    print(file=out)
    md_table(["points × phases", "function"] + [c[1] for c in time_cols],
             [[size(r), r["func"]] + [f"{r['times'][k]['runs']} / {r['times'][k]['cores_busy']:.1f}"
                                      if r["times"].get(k) else "-" for k, _ in time_cols]
              for r in results], out)


def print_ceiling(ceil, results, out):
    if not ceil:
        return
    n = ceil["threads"]
    print(f"arithmetic ceiling (bench/ceiling.cpp, {ceil['bits']}-bit vectors, separate "
          f"multiplications and additions 28:24, median of {len(ceil['rounds'])} run(s)): "
          f"{ceil['gflops_1t']:.1f} GF/s on 1 thread, {ceil['gflops_all']:.1f} GF/s on {n}, "
          f"speed-up 1→{n} {ceil['speedup']:.2f}x", file=out)
    for r in results:
        if r["of_ceiling"]:
            print(f"  values {r['n_x']}×{r['n_phi']}: {100 * r['of_ceiling']['module_1t']:.0f} % of it "
                  f"on 1 thread, {100 * r['of_ceiling']['module']:.0f} % on {n}", file=out)
    print(file=out)


def print_overhead_memory(overhead, memory, out):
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
                  f"of results, ratio {m['ratio']:.3f}", file=out)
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
    styles = ("^-", "v--", "v-", "D--", "D-", "x:")
    series = [("module", "module (all threads)", "o-"), ("module_1t", "module (1 thread)", "s--")]
    series += [(k, label, st) for (k, (label, _)), st in zip(PEERS.items(), styles)]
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
    fig.suptitle("Trelvane and its alternatives (labels: points x phases)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def flop_count(func, n_x, n_phi):
    """Real multiplications and additions of the per-phase loops (see above)."""
    if func == "values":
        return 52.0 * n_x * (n_phi - 1)
    return (104.0 * (n_phi - 1) + 36.0 * n_phi) * n_x


# Flags of the module's instruction-set paths, widest first: (width in bits,
# CPU flags it needs, compiler flags). The module picks the widest the CPU has.
X86_PATHS = (
    (512, {"avx512f", "avx512dq", "avx512vl", "avx512bw"},
     ["-march=x86-64", "-mavx512f", "-mavx512dq", "-mavx512vl", "-mavx512bw", "-mno-fma",
      "-mprefer-vector-width=512"]),
    (256, {"avx2"}, ["-march=x86-64", "-mavx2", "-mno-fma"]),
    (128, set(), ["-march=x86-64"]),
)
FMA_PATTERN = {"x86_64": r"\bvfn?m(add|sub)", "aarch64": r"\bf(n?m(add|sub)|ml[as])\b"}


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(("flags", "Features")):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def path_width():
    """(bits, compiler flags) of the path the module runs on this CPU."""
    if platform.machine() in ("x86_64", "AMD64"):
        flags = cpu_flags()
        for bits, needs, cflags in X86_PATHS:
            if needs <= flags:
                return bits, cflags
    return 128, []  # aarch64: NEON, the compiler's default


class Ceiling:
    """ceiling.cpp, built for the module's vector width in a temporary folder."""

    def __init__(self, threads, target_s):
        self.threads = threads
        self.bits, cflags = path_width()
        self.error, self.exe, self.dir = None, None, None
        cxx = os.environ.get("CXX", "c++")
        arch = "x86_64" if platform.machine() in ("x86_64", "AMD64") else platform.machine()
        if shutil.which(cxx) is None or shutil.which("objdump") is None:
            self.error = f"needs {cxx} and objdump"
            return
        self.dir = tempfile.mkdtemp(prefix="trelvane-ceiling-")
        exe = os.path.join(self.dir, "ceiling")
        self.cmd = [cxx, "-O2", "-ffp-contract=off", "-fno-fast-math", "-fopenmp",
                    f"-DLANES={self.bits // 64}", *cflags, "-o", exe, os.path.join(HERE, "ceiling.cpp")]
        p = subprocess.run(self.cmd, capture_output=True, text=True)
        if p.returncode != 0:
            self.error = f"compile failed: {p.stderr.strip()[-300:]}"
            return
        dis = subprocess.run(["objdump", "-d", exe], capture_output=True, text=True).stdout
        fused = re.findall(FMA_PATTERN.get(arch, r"$^"), dis)
        if fused:
            self.error = f"the compiler fused {len(fused)} multiply-adds: not the module's arithmetic"
            return
        self.exe = exe
        # Steps for about target_s on one thread.
        try:
            probe = self.run(2_000_000, 1)
        except (subprocess.CalledProcessError, ValueError) as exc:
            self.error, self.exe = f"the loop did not run: {exc}", None
            return
        self.steps = max(100_000, int(2_000_000 * target_s / max(probe["seconds"], 1e-6)))

    def run(self, steps, threads):
        p = subprocess.run([self.exe, str(steps), str(threads)], capture_output=True, text=True,
                           check=True)
        return json.loads(p.stdout)

    def measure(self):
        """One run on one thread and one on all: their GF/s."""
        return {"1t": self.run(self.steps, 1)["gflops"],
                "all": self.run(self.steps, self.threads)["gflops"]}


def abort_disagreement(msg):
    print("\n" + "!" * 72, file=sys.stderr)
    print(f"ABORTED: implementations disagree.\n{msg}", file=sys.stderr)
    print("!" * 72, file=sys.stderr)
    return 2


def run_jax_one_core(sizes, parity, check, min_time, min_runs, max_total, seed, log):
    args = ["--sizes", format_sizes(sizes), "--parity", str(parity),
            "--min-time", str(min_time), "--min-runs", str(min_runs),
            "--max-total", str(max_total), "--seed", str(seed)]
    return run_json_script("jax_one_core.py", args + (["--check"] if check else []), log)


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
    ap.add_argument("--no-numba", action="store_true", help="leave Numba out")
    ap.add_argument("--no-ceiling", action="store_true",
                    help="do not build and run the arithmetic ceiling loop (ceiling.cpp)")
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

    notes = []  # peers left out, and why
    jx = nb = None
    if args.no_jax:
        notes.append("JAX left out (--no-jax)")
    else:
        jx = jax_peer.setup()
        if jx is None:
            notes.append("JAX not installed: its columns are skipped (pip install jax)")
    if args.no_numba:
        notes.append("Numba left out (--no-numba)")
    else:
        nb, why = numba_peer.setup()
        if nb is None:
            notes.append(f"Numba not usable here ({why}): its columns are skipped")
    for n in notes:
        log(n)

    meta = collect_meta(jx, nb)
    log(f"CPU: {meta['cpu_model']}, {meta['cpu_count']} cores; module OpenMP: "
        f"{(meta['module_openmp'] or {}).get('prefix')} with {meta['module_threads']} threads; "
        f"numpy {meta['numpy']}, jax {meta['jax']}, numba {meta['numba']}; "
        f"load average {meta['load_average_start']}")

    calls = peer_calls(jx, nb, not args.no_tuned)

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
        return abort_disagreement(exc)
    if nb is not None:
        meta["numba_threading_layer"] = nb["numba"].threading_layer()

    ceiling = None
    if not args.no_ceiling:
        log("building the arithmetic ceiling loop ...")
        ceiling = Ceiling(meta["module_threads"] or os.cpu_count(), 0.2 if args.quick else 0.5)
        if ceiling.error:
            notes.append(f"arithmetic ceiling not measured: {ceiling.error}")
            log(notes[-1])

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
    jax_one_core = []  # how each round's one-core JAX process ran
    ceiling_runs = []  # GF/s of the ceiling loop, one entry per round
    for rnd in range(rounds):
        for nx, nphi in sizes:
            phi, W = make_inputs(nx, nphi, args.seed)
            prepared = {name: c["prepare"](phi, W) for name, c in calls.items()}
            for func in ("values", "derivatives"):
                log(f"timing {func} {nx}x{nphi} (round {rnd + 1} of {rounds}) ...")
                t = samples.setdefault((nx, nphi, func), {})
                fmod = Trelvane.func_dorvel_A_map if func == "values" else Trelvane.func_dorvel_gradA_map
                for name, c in calls.items():
                    f, sync = c[func], c["sync"]
                    p, w = prepared[name]
                    with in_context(c):
                        out = f(p, w, args.parity)  # warm-up; compiled during the checks
                        if sync is not None:
                            sync(out)
                        del out
                        t.setdefault(name, []).append(
                            timed_runs(lambda: f(p, w, args.parity), r_time, r_runs, max_runs,
                                       r_total, block=sync))
                time.sleep(SPIN_SETTLE_S)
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
        if ceiling is not None and ceiling.exe:
            log(f"arithmetic ceiling (round {rnd + 1} of {rounds}) ...")
            ceiling_runs.append(ceiling.measure())
            time.sleep(SPIN_SETTLE_S)
        if jx is not None:
            log(f"timing JAX on one core (round {rnd + 1} of {rounds}) ...")
            one = run_jax_one_core(sizes, args.parity, rnd == 0, r_time, r_runs, r_total,
                                   args.seed, log)
            if "disagreement" in one:
                return abort_disagreement(one["disagreement"])
            if "times" in one:
                jax_one_core.append({k: v for k, v in one.items() if k != "times"})
                checks += one.get("checks", [])
                for key, tr in one["times"].items():
                    size, func = key.split(":")
                    nx, nphi = parse_sizes(size)[0]
                    samples[(nx, nphi, func)].setdefault("jax_1t", []).append(tr)
            elif not any(n.startswith("JAX on one core") for n in notes):
                notes.append(f"JAX on one core failed ({one.get('error')}): its column is skipped")

    ceil = None
    if ceiling_runs:
        ceil = {"bits": ceiling.bits, "compile": " ".join(ceiling.cmd[:-3]), "steps": ceiling.steps,
                "threads": ceiling.threads, "rounds": ceiling_runs,
                "gflops_1t": statistics.median(r["1t"] for r in ceiling_runs),
                "gflops_all": statistics.median(r["all"] for r in ceiling_runs)}
        ceil["speedup"] = ceil["gflops_all"] / ceil["gflops_1t"]
    if ceiling is not None and ceiling.dir:
        shutil.rmtree(ceiling.dir, ignore_errors=True)
    results = []
    for nx, nphi in sizes:
        for func in ("values", "derivatives"):
            t = {name: merge_runs(parts) for name, parts in samples[(nx, nphi, func)].items()}
            for name in PEERS:
                t.setdefault(name, None)
            flops = flop_count(func, nx, nphi)
            m_all, m_one = t["module"]["median_s"], t["module_1t"]["median_s"]
            ratio = {}
            for name in PEERS:
                ratio[f"{name}_vs_1t"] = t[name]["median_s"] / m_one if t[name] else None
                ratio[f"{name}_vs_all"] = t[name]["median_s"] / m_all if t[name] else None
            results.append({
                "n_x": nx, "n_phi": nphi, "func": func, "parity": args.parity,
                "flops": flops,
                "times": t,
                "ratio": ratio,
                "gflops": {"module": flops / m_all / 1e9, "module_1t": flops / m_one / 1e9},
                "speedup": m_one / m_all,
                "of_ceiling": ({"module_1t": flops / m_one / 1e9 / ceil["gflops_1t"],
                                "module": flops / m_all / 1e9 / ceil["gflops_all"]}
                               if ceil and func == "values" else None),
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

    # 5. Report.
    out = sys.stdout
    print(file=out)
    print(f"Trelvane benchmark, {meta['date']}", file=out)
    print(f"CPU {meta['cpu_model']}, {meta['cpu_count']} cores; Python {meta['python']}, "
          f"NumPy {meta['numpy']}, JAX {meta['jax'] or '-'}, Numba {meta['numba'] or '-'}"
          f"{' (' + meta['numba_threading_layer'] + ' threading layer)' if meta.get('numba_threading_layer') else ''}; "
          f"module OpenMP {(meta['module_openmp'] or {}).get('prefix')}, "
          f"{meta['module_threads']} threads", file=out)
    load = lambda k: ", ".join(f"{x:.2f}" for x in meta[k] or ())  # noqa: E731
    print(f"load average (1, 5, 15 min) at start {load('load_average_start')}, "
          f"at end {load('load_average_end')}", file=out)
    for n in notes:
        print(n, file=out)
    for o in jax_one_core[:1]:
        print(f"JAX 1 thread: a process pinned to CPU {o['cpu']} with XLA_FLAGS={o['xla_flags']}",
              file=out)
    print(f"timed parity {args.parity} in {rounds} round(s), runs pooled, median times", file=out)
    print(f"agreement with the module (tolerance {TOL:g}), over {len(checks)} comparisons:", file=out)
    for impl in dict.fromkeys(c["impl"] for c in checks):
        mine = [c for c in checks if c["impl"] == impl]
        same = sum(c["same_bits"] for c in mine)
        worst = max(c["max_abs_diff"] for c in mine)
        print(f"  {impl:<33} {same} of {len(mine)} results bit-identical, worst max |diff| {worst:.2e}",
              file=out)
    print(file=out)
    print_table(results, meta, out)
    print(file=out)
    print_ceiling(ceil, results, out)
    print_overhead_memory(overhead, memory, out)
    print_heap_reuse(heap, results, out)
    doc = {"meta": meta, "options": vars(args), "rounds": rounds, "sizes": sizes, "checks": checks,
           "results": results, "call_overhead": overhead, "memory": memory, "heap_reuse": heap,
           "notes": notes,
           "jax_one_core": jax_one_core, "ceiling": ceil}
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
