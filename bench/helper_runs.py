"""The benchmark's measurements that need a fresh process of their own:
peak_memory.py, heap_reuse.py and jax_one_core.py, each run by the same
interpreter; the last JSON line each prints is its result."""
import json
import os
import subprocess
import sys

from script_args import format_sizes

HERE = os.path.dirname(os.path.abspath(__file__))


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
    """Peak memory of one derivative call, on `threads` threads (None: all)."""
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


def run_jax_one_core(sizes, parity, check, min_time, min_runs, max_total, seed, log):
    """JAX's timings (and with `check` its agreement) in a process pinned to one core."""
    args = ["--sizes", format_sizes(sizes), "--parity", str(parity),
            "--min-time", str(min_time), "--min-runs", str(min_runs),
            "--max-total", str(max_total), "--seed", str(seed)]
    return run_json_script("jax_one_core.py", args + (["--check"] if check else []), log)
